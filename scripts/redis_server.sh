#!/usr/bin/env bash
# A throwaway redis-server on loopback for the tests, with append-only persistence so that a restart
# keeps the data.
#
#   redis_server.sh start    start the server (when not running) and write its URL to
#                            $KORVEL_REDIS_DIR/url
#   redis_server.sh restart  stop the server at once (SHUTDOWN NOSAVE after an fsync of the
#                            append-only file) and start it again on the same port and directory;
#                            open connections break, the URL stays valid
#   redis_server.sh stop     stop the server and remove its directory
#   redis_server.sh status   exit 0 when the server is running and its URL is written
#
# KORVEL_REDIS_DIR (default /tmp/korvel-redis) holds the data, the log, the pid file and the URL
# file; KORVEL_REDIS_PORT (default 16379) is the TCP port on 127.0.0.1. The server binary is
# redis-server from PATH (KORVEL_REDIS_SERVER names another).
set -euo pipefail

dir=${KORVEL_REDIS_DIR:-/tmp/korvel-redis}
port=${KORVEL_REDIS_PORT:-16379}
server=${KORVEL_REDIS_SERVER:-redis-server}
server_name=redis-server
server_env=KORVEL_REDIS_SERVER
server_package=redis-server
log="$dir/server.log"
pidfile="$dir/redis.pid"
url_file="$dir/url"
url="redis://127.0.0.1:$port/0"
server_restart=1

cli() { redis-cli -h 127.0.0.1 -p "$port" "$@"; }

server_answers() { cli PING 2>/dev/null | grep -q PONG; }
server_ready() { true; }

server_launch() {
  "$server" --bind 127.0.0.1 --port "$port" --dir "$dir" --daemonize yes --pidfile "$pidfile" \
    --logfile "$log" --appendonly yes --appendfsync always --save "" --protected-mode yes >/dev/null
}

server_halt() { cli SHUTDOWN NOSAVE >/dev/null 2>&1 || kill "$1" 2>/dev/null || true; }

# shellcheck source=scripts/loopback_server.sh
. "$(dirname "${BASH_SOURCE[0]}")/loopback_server.sh"
server_command "$@"

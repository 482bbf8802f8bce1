#!/usr/bin/env bash
# A throwaway nats-server with JetStream on loopback for the tests, its store in a temporary
# directory.
#
#   nats_server.sh start    start the server (when not running) and write its URL to
#                           $KORVEL_NATS_DIR/url
#   nats_server.sh stop     stop the server and remove its directory
#   nats_server.sh status   exit 0 when the server is running and its URL is written
#
# KORVEL_NATS_DIR (default /tmp/korvel-nats) holds the JetStream store, the log, the pid file and
# the URL file; KORVEL_NATS_PORT (default 14222) is the TCP port on 127.0.0.1. The server binary is
# nats-server from PATH (KORVEL_NATS_SERVER names another).
set -euo pipefail

dir=${KORVEL_NATS_DIR:-/tmp/korvel-nats}
port=${KORVEL_NATS_PORT:-14222}
server=${KORVEL_NATS_SERVER:-nats-server}
server_name=nats-server
server_env=KORVEL_NATS_SERVER
server_package=nats-server
log="$dir/server.log"
pidfile="$dir/nats.pid"
url_file="$dir/url"
url="nats://127.0.0.1:$port"

server_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
server_ready() { grep -q "Server is ready" "$log" 2>/dev/null; }

server_launch() {
  mkdir -p "$dir/store"
  "$server" -a 127.0.0.1 -p "$port" -js -sd "$dir/store" -P "$pidfile" -l "$log" >/dev/null 2>&1 &
}

server_halt() { kill "$1" 2>/dev/null || true; }

# shellcheck source=scripts/loopback_server.sh
. "$(dirname "${BASH_SOURCE[0]}")/loopback_server.sh"
server_command "$@"

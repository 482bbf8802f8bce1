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
# file; KORVEL_REDIS_PORT (default 56379) is the TCP port on 127.0.0.1. The server binary is
# redis-server from PATH (KORVEL_REDIS_SERVER names another).
set -euo pipefail

dir=${KORVEL_REDIS_DIR:-/tmp/korvel-redis}
port=${KORVEL_REDIS_PORT:-56379}
server=${KORVEL_REDIS_SERVER:-redis-server}
log="$dir/server.log"
pidfile="$dir/redis.pid"
url_file="$dir/url"

cli() { redis-cli -h 127.0.0.1 -p "$port" "$@"; }

running() {
  [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null && cli PING 2>/dev/null | grep -q PONG
}

launch() {
  mkdir -p "$dir"
  chmod 700 "$dir"
  "$server" --bind 127.0.0.1 --port "$port" --dir "$dir" --daemonize yes --pidfile "$pidfile" \
    --logfile "$log" --appendonly yes --appendfsync always --save "" --protected-mode yes >/dev/null
  for _ in $(seq 1 100); do
    if running; then return 0; fi
    sleep 0.1
  done
  echo "redis-server did not start:" >&2
  tail -n 20 "$log" >&2 || true
  return 1
}

halt() {
  if [ -f "$pidfile" ]; then
    local pid
    pid=$(cat "$pidfile")
    cli SHUTDOWN NOSAVE >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    rm -f "$pidfile"
  fi
}

start() {
  if running && [ -s "$url_file" ]; then
    echo "redis-server already running on 127.0.0.1:$port (URL in $url_file)"
    return 0
  fi
  if ! command -v "$server" >/dev/null; then
    echo "no redis-server found (install the redis-server package, or set KORVEL_REDIS_SERVER)" >&2
    return 1
  fi
  running || launch
  umask 077
  echo "redis://127.0.0.1:$port/0" >"$url_file.tmp"
  mv "$url_file.tmp" "$url_file"
  echo "redis-server running on 127.0.0.1:$port (URL in $url_file)"
}

case "${1:-}" in
  start) start ;;
  restart)
    if ! running; then
      echo "no redis-server is running in $dir" >&2
      exit 1
    fi
    halt
    launch
    ;;
  stop)
    halt
    rm -rf "$dir"
    ;;
  status) running && [ -s "$url_file" ] ;;
  *)
    echo "usage: $0 start|restart|stop|status" >&2
    exit 2
    ;;
esac

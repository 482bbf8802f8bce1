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
# the URL file; KORVEL_NATS_PORT (default 54222) is the TCP port on 127.0.0.1. The server binary is
# nats-server from PATH (KORVEL_NATS_SERVER names another).
set -euo pipefail

dir=${KORVEL_NATS_DIR:-/tmp/korvel-nats}
port=${KORVEL_NATS_PORT:-54222}
server=${KORVEL_NATS_SERVER:-nats-server}
log="$dir/server.log"
pidfile="$dir/nats.pid"
url_file="$dir/url"

running() {
  [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null &&
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}

launch() {
  mkdir -p "$dir/store"
  chmod 700 "$dir"
  "$server" -a 127.0.0.1 -p "$port" -js -sd "$dir/store" -P "$pidfile" -l "$log" >/dev/null 2>&1 &
  for _ in $(seq 1 100); do
    if running && grep -q "Server is ready" "$log" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nats-server did not start:" >&2
  tail -n 20 "$log" >&2 || true
  return 1
}

halt() {
  if [ -f "$pidfile" ]; then
    local pid
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    rm -f "$pidfile"
  fi
}

start() {
  if running && [ -s "$url_file" ]; then
    echo "nats-server already running on 127.0.0.1:$port (URL in $url_file)"
    return 0
  fi
  if ! command -v "$server" >/dev/null; then
    echo "no nats-server found (install the nats-server package, or set KORVEL_NATS_SERVER)" >&2
    return 1
  fi
  running || launch
  umask 077
  echo "nats://127.0.0.1:$port" >"$url_file.tmp"
  mv "$url_file.tmp" "$url_file"
  echo "nats-server running on 127.0.0.1:$port (URL in $url_file)"
}

case "${1:-}" in
  start) start ;;
  stop)
    halt
    rm -rf "$dir"
    ;;
  status) running && [ -s "$url_file" ] ;;
  *)
    echo "usage: $0 start|stop|status" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster on loopback for the tests.
#
#   pg_server.sh start   initialise (when needed) and start the cluster, create the role and the
#                        database "korvel", write the connection URL to $KORVEL_PG_DIR/url
#   pg_server.sh stop    stop the cluster and remove its directory
#
# KORVEL_PG_DIR (default /tmp/korvel-pg) holds the data directory, the socket directory, the log
# and the URL file; KORVEL_PG_PORT (default 55432) is the TCP port on 127.0.0.1. Clients connect over
# TCP with a password (SCRAM), so the URL carries one. The server refuses to run as root: when
# started by root it runs as the user "postgres".
set -euo pipefail

dir=${KORVEL_PG_DIR:-/tmp/korvel-pg}
port=${KORVEL_PG_PORT:-55432}
bin=${KORVEL_PG_BIN:-/usr/lib/postgresql/15/bin}
data="$dir/data"
sock="$dir/sock"
log="$dir/server.log"
url_file="$dir/url"

as_server=()
if [ "$(id -u)" -eq 0 ]; then
  as_server=(runuser -u postgres --)
fi

running() {
  [ -f "$data/PG_VERSION" ] && "${as_server[@]}" "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1
}

admin_sql() {
  "${as_server[@]}" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$sock" -p "$port" -U postgres \
    -d "$1" -c "$2" >/dev/null
}

start() {
  if running && [ -s "$url_file" ]; then
    echo "PostgreSQL already running on 127.0.0.1:$port (URL in $url_file)"
    return 0
  fi
  mkdir -p "$dir" "$sock"
  chmod 700 "$dir"
  if [ "${#as_server[@]}" -gt 0 ]; then chown -R postgres: "$dir"; fi

  if [ ! -f "$data/PG_VERSION" ]; then
    "${as_server[@]}" "$bin/initdb" -D "$data" -U postgres --auth-local=trust \
      --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1
  fi
  if ! running; then
    "${as_server[@]}" "$bin/pg_ctl" -D "$data" -l "$log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$sock -c fsync=off -c max_connections=200" \
      start >/dev/null
  fi

  local password
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  if "${as_server[@]}" "$bin/psql" -X -tA -h "$sock" -p "$port" -U postgres -d postgres \
      -c "SELECT 1 FROM pg_roles WHERE rolname = 'korvel'" | grep -q 1; then
    admin_sql postgres "ALTER ROLE korvel WITH LOGIN PASSWORD '$password'"
  else
    admin_sql postgres "CREATE ROLE korvel WITH LOGIN PASSWORD '$password'"
  fi
  if ! "${as_server[@]}" "$bin/psql" -X -tA -h "$sock" -p "$port" -U postgres -d postgres \
      -c "SELECT 1 FROM pg_database WHERE datname = 'korvel'" | grep -q 1; then
    admin_sql postgres "CREATE DATABASE korvel OWNER korvel"
  fi

  umask 077
  echo "postgresql://korvel:$password@127.0.0.1:$port/korvel" >"$url_file.tmp"
  mv "$url_file.tmp" "$url_file"
  echo "PostgreSQL running on 127.0.0.1:$port (URL in $url_file)"
}

stop() {
  if running; then
    "${as_server[@]}" "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# A throwaway PostgreSQL cluster on loopback for the tests, run by the installed server.
#
#   pg_server.sh start   initialise (when needed) and start the cluster, create the role and the
#                        database "korvel", write the connection URL to $KORVEL_PG_DIR/url
#   pg_server.sh restart restart the running cluster at once (pg_ctl restart -m fast: open sessions
#                        are ended, their clients see their connections break); the URL stays valid
#   pg_server.sh halt    stop the cluster at once (an outage), keeping its directory and URL
#   pg_server.sh resume  start a halted cluster again; the URL stays valid
#   pg_server.sh stop    stop the cluster and remove its directory
#   pg_server.sh status  exit 0 when the cluster is running and its URL is written
#
# KORVEL_PG_DIR (default /tmp/korvel-pg) holds the data directory, the socket directory, the log
# and the URL file; KORVEL_PG_PORT (default 15432) is the TCP port on 127.0.0.1. The server's
# programs come from the installed server package (postgresql-<major>: the one matching an existing
# data directory, else the newest); KORVEL_PG_BIN names their directory instead. Clients connect
# over TCP with a password (SCRAM), so the URL carries one. The server refuses to run as root: when
# started by root it runs as the user "postgres".
set -euo pipefail

dir=${KORVEL_PG_DIR:-/tmp/korvel-pg}
port=${KORVEL_PG_PORT:-15432}
data="$dir/data"
sock="$dir/sock"
log="$dir/server.log"
url_file="$dir/url"

# The directory holding the server's initdb and pg_ctl. pg_config --bindir names the client
# package's directory on Debian, which holds neither, so the server package is asked instead.
server_bindir() {
  local major candidates=() pkg
  if [ -f "$data/PG_VERSION" ]; then
    major=$(cat "$data/PG_VERSION")
    candidates+=("postgresql-$major")
  fi
  if command -v dpkg-query >/dev/null; then
    while read -r pkg; do candidates+=("$pkg"); done < <(
      dpkg-query -W -f='${Package} ${Status}\n' 'postgresql-[0-9]*' 2>/dev/null |
        awk '$1 ~ /^postgresql-[0-9]+(\.[0-9]+)?$/ && $NF == "installed" { print $1 }' | sort -t- -k2 -V -r)
    for pkg in "${candidates[@]}"; do
      local ctl
      ctl=$(dpkg -L "$pkg" 2>/dev/null | grep -m1 '/bin/pg_ctl$' || true)
      if [ -n "$ctl" ] && [ -x "$ctl" ]; then
        dirname "$ctl"
        return 0
      fi
    done
  fi
  # Without Debian's package database: the server version of an existing cluster, else the newest.
  local dirs=()
  [ -n "${major:-}" ] && dirs+=("/usr/lib/postgresql/$major/bin")
  while read -r d; do dirs+=("$d"); done < <(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k5 -V -r)
  if command -v pg_config >/dev/null; then dirs+=("$(pg_config --bindir)"); fi
  for d in "${dirs[@]}"; do
    if [ -x "$d/pg_ctl" ] && [ -x "$d/initdb" ]; then
      echo "$d"
      return 0
    fi
  done
  echo "no PostgreSQL server found (install the postgresql package, or set KORVEL_PG_BIN)" >&2
  return 1
}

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

launch() {
  "${as_server[@]}" "$bin/pg_ctl" -D "$data" -l "$log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$sock -c fsync=off -c max_connections=200 -c shared_preload_libraries=pg_stat_statements" \
    start >/dev/null || {
    echo "PostgreSQL ($bin) did not start:" >&2
    tail -n 20 "$log" >&2 || true
    return 1
  }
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
    if ! "${as_server[@]}" "$bin/initdb" -D "$data" -U postgres --auth-local=trust \
      --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1; then
      echo "initdb ($bin) failed:" >&2
      tail -n 20 "$dir/initdb.log" >&2
      return 1
    fi
  fi
  if ! running; then
    launch || return 1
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
  # Lets a test count how often the server ran a statement (pg_stat_statements), from zero.
  admin_sql korvel "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"
  admin_sql korvel "GRANT EXECUTE ON FUNCTION pg_stat_statements_reset TO korvel"

  umask 077
  echo "postgresql://korvel:$password@127.0.0.1:$port/korvel" >"$url_file.tmp"
  mv "$url_file.tmp" "$url_file"
  echo "PostgreSQL running on 127.0.0.1:$port (URL in $url_file)"
}

restart() {
  if ! running; then
    echo "no PostgreSQL cluster is running in $data" >&2
    return 1
  fi
  "${as_server[@]}" "$bin/pg_ctl" -D "$data" -l "$log" -m fast -w -t 60 restart >/dev/null || {
    echo "PostgreSQL ($bin) did not restart:" >&2
    tail -n 20 "$log" >&2 || true
    return 1
  }
}

# An outage: the server stops at once (-m immediate: sessions are cut, nothing is flushed); the
# directory and the URL stay for resume.
halt() {
  if running; then
    "${as_server[@]}" "$bin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null
  fi
}

resume() {
  if running; then
    return 0
  fi
  launch
}

stop() {
  if running; then
    "${as_server[@]}" "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start | restart | halt | resume)
    bin=${KORVEL_PG_BIN:-$(server_bindir)}
    "$1"
    ;;
  stop)
    bin=${KORVEL_PG_BIN:-$(server_bindir || true)}
    stop
    ;;
  status)
    bin=${KORVEL_PG_BIN:-$(server_bindir)}
    running && [ -s "$url_file" ]
    ;;
  *)
    echo "usage: $0 start|restart|halt|resume|stop|status" >&2
    exit 2
    ;;
esac

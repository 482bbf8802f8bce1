# Sourced by the test script: starts and stops the real servers the tests use, on loopback, and
# tells the tests where they listen. Each server's own script may also be run by hand.
#
# The servers come in sets, so that two test runs can go on side by side without meeting in a
# database: the set "main" uses each script's own directory and port (KORVEL_PG_DIR, KORVEL_PG_PORT
# and the like, or their defaults); any other set NAME keeps its files beside the main set's, in
# DIR-NAME, and listens 10 ports above it (so with the defaults in /tmp/korvel-SERVER-NAME, 10 ports
# above the defaults).
#
# The default ports lie below Linux's range of ephemeral ports (32768-60999), from which every
# outgoing connection takes its local port: a server on a port in that range fails to start now and
# then, when a client connection (even one in TIME_WAIT) holds that port.
#
# Under CI=true a server that cannot start fails the run; elsewhere its tests are skipped with a
# warning. A server that was already running is left running when the tests end.

in_ci() {
  case "${CI:-}" in
    true | 1) return 0 ;;
    *) return 1 ;;
  esac
}

korvel_servers=(pg redis nats)
korvel_started=()  # SET:SERVER for each server this script started

server_label() {
  case "$1" in
    pg) echo PostgreSQL ;;
    redis) echo redis-server ;;
    nats) echo nats-server ;;
  esac
}

server_default_port() {
  case "$1" in
    pg) echo 15432 ;;
    redis) echo 16379 ;;
    nats) echo 14222 ;;
  esac
}

server_dir() {  # server_dir SET SERVER
  local var="KORVEL_${2^^}_DIR"
  local dir=${!var:-/tmp/korvel-$2}
  if [ "$1" = main ]; then echo "$dir"; else echo "$dir-$1"; fi
}

server_port() {  # server_port SET SERVER
  local var="KORVEL_${2^^}_PORT"
  local port=${!var:-$(server_default_port "$2")}
  if [ "$1" = main ]; then echo "$port"; else echo $((port + 10)); fi
}

server_script() {  # server_script SET SERVER ACTION
  env "KORVEL_${2^^}_DIR=$(server_dir "$1" "$2")" "KORVEL_${2^^}_PORT=$(server_port "$1" "$2")" \
    bash "$root/scripts/$2_server.sh" "$3"
}

start_servers() {  # start_servers [SET]
  local set=${1:-main} s
  for s in "${korvel_servers[@]}"; do
    if ! server_script "$set" "$s" status >/dev/null 2>&1; then korvel_started+=("$set:$s"); fi
    if server_script "$set" "$s" start; then
      :
    elif in_ci; then
      echo "$(server_label "$s") could not be started; under CI=true its tests may not be skipped" >&2
      return 1
    else
      echo "$(server_label "$s") could not be started; its tests will be skipped" >&2
    fi
  done
}

stop_servers() {
  local started set
  for started in "${korvel_started[@]}"; do
    set=${started%%:*}
    server_script "$set" "${started#*:}" stop || true
  done
}

with_servers() {  # with_servers SET COMMAND...: runs COMMAND with the URLs of SET's servers
  local set=$1 s url_file vars=()
  shift
  for s in "${korvel_servers[@]}"; do
    url_file="$(server_dir "$set" "$s")/url"
    if server_script "$set" "$s" status >/dev/null 2>&1; then
      vars+=("KORVEL_TEST_${s^^}_URL=$(cat "$url_file")")
    fi
  done
  env -u KORVEL_TEST_PG_URL -u KORVEL_TEST_REDIS_URL -u KORVEL_TEST_NATS_URL "${vars[@]}" "$@"
}

# Sourced by the test script: starts and stops the real servers the tests use, on loopback, and
# exports where they listen. Each server's own script may also be run by hand.
#
# Under CI=true a server that cannot start fails the run; elsewhere its tests are skipped with a
# warning. A server that was already running is left running when the tests end.

in_ci() {
  case "${CI:-}" in
    true | 1) return 0 ;;
    *) return 1 ;;
  esac
}

korvel_started_pg=0
korvel_started_redis=0

start_servers() {
  if bash "$root/scripts/pg_server.sh" status >/dev/null 2>&1; then
    korvel_started_pg=0
  else
    korvel_started_pg=1
  fi
  if bash "$root/scripts/pg_server.sh" start; then
    KORVEL_TEST_PG_URL=$(cat "${KORVEL_PG_DIR:-/tmp/korvel-pg}/url")
    export KORVEL_TEST_PG_URL
  elif in_ci; then
    echo "PostgreSQL could not be started; under CI=true its tests may not be skipped" >&2
    return 1
  else
    echo "PostgreSQL could not be started; its tests will be skipped" >&2
  fi
  if bash "$root/scripts/redis_server.sh" status >/dev/null 2>&1; then
    korvel_started_redis=0
  else
    korvel_started_redis=1
  fi
  if bash "$root/scripts/redis_server.sh" start; then
    KORVEL_TEST_REDIS_URL=$(cat "${KORVEL_REDIS_DIR:-/tmp/korvel-redis}/url")
    export KORVEL_TEST_REDIS_URL
  elif in_ci; then
    echo "redis-server could not be started; under CI=true its tests may not be skipped" >&2
    return 1
  else
    echo "redis-server could not be started; its tests will be skipped" >&2
  fi
}

stop_servers() {
  if [ "$korvel_started_pg" -eq 1 ]; then
    bash "$root/scripts/pg_server.sh" stop || true
  fi
  if [ "$korvel_started_redis" -eq 1 ]; then
    bash "$root/scripts/redis_server.sh" stop || true
  fi
}

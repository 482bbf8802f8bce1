# Sourced by the test script: starts and stops the real servers the tests use, on loopback, and
# exports where they listen. Each server's own script may also be run by hand.

start_servers() {
  if bash "$root/scripts/pg_server.sh" start; then
    KORVEL_TEST_PG_URL=$(cat "${KORVEL_PG_DIR:-/tmp/korvel-pg}/url")
    export KORVEL_TEST_PG_URL
  else
    echo "PostgreSQL could not be started; its tests will be skipped" >&2
  fi
}

stop_servers() {
  bash "$root/scripts/pg_server.sh" stop || true
}

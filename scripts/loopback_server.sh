# Sourced by the scripts that run one throwaway test server on loopback (redis_server.sh,
# nats_server.sh): the start, stop, restart and status commands and the waiting they share.
#
# The sourcing script sets
#   server_name      the name shown in messages ("redis-server")
#   server           the binary to run; server_env names the variable that picks another
#   server_package   the Debian package that installs it
#   dir port url pidfile log url_file
# and defines
#   server_answers   exit 0 when the server on $port takes requests
#   server_launch    start the server in the background; it writes $pidfile and $log
#   server_ready     exit 0 once a launched server is ready for clients
#   server_halt PID  ask the server to stop now
# then calls `server_command "$@"`; it sets server_restart=1 first to offer "restart".

running() {
  [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null && server_answers
}

launch() {
  mkdir -p "$dir"
  chmod 700 "$dir"
  server_launch
  for _ in $(seq 1 100); do
    if running && server_ready; then return 0; fi
    sleep 0.1
  done
  echo "$server_name did not start:" >&2
  tail -n 20 "$log" >&2 || true
  return 1
}

halt() {
  if [ -f "$pidfile" ]; then
    local pid
    pid=$(cat "$pidfile")
    server_halt "$pid"
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    rm -f "$pidfile"
  fi
}

start() {
  if running && [ -s "$url_file" ]; then
    echo "$server_name already running on 127.0.0.1:$port (URL in $url_file)"
    return 0
  fi
  if ! command -v "$server" >/dev/null; then
    echo "no $server_name found (install the $server_package package, or set $server_env)" >&2
    return 1
  fi
  running || launch
  umask 077
  echo "$url" >"$url_file.tmp"
  mv "$url_file.tmp" "$url_file"
  echo "$server_name running on 127.0.0.1:$port (URL in $url_file)"
}

server_command() {
  local commands="start|stop|status"
  [ "${server_restart:-0}" -eq 1 ] && commands="start|restart|stop|status"
  case "${1:-}" in
    start) start ;;
    restart)
      if [ "${server_restart:-0}" -ne 1 ]; then
        echo "usage: $0 $commands" >&2
        exit 2
      fi
      if ! running; then
        echo "no $server_name is running in $dir" >&2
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
      echo "usage: $0 $commands" >&2
      exit 2
      ;;
  esac
}

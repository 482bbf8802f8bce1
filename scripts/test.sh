#!/usr/bin/env bash
# Installs every dependency (the Python ones into the virtual environment .venv, which every step
# below runs from), checks the include layers, starts the servers the tests need on loopback,
# builds and installs the package, with the engine's GoogleTest binary in the same build, and runs
# every test. The GoogleTest binary is also built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and once more with ThreadSanitizer, and each is run.
#
# The tests mostly wait on servers and timers, so the runs overlap: the sanitized builds go on in the
# background at the lowest CPU and disk priority while the plain tests run, and two test runs at a
# time go side by side, each with a set of servers of its own: the plain GoogleTest run and then the
# one under ThreadSanitizer on one set, pytest and then the run under AddressSanitizer on the other.
# Each sanitized run starts as soon as its build and its servers are free. A run beside the
# foreground one prints its output when it ends.
#
# CI=true: a server that cannot start fails the run instead of skipping its tests.
# KORVEL_SKIP_SANITIZE=1 skips the sanitizer passes (ignored under CI=true).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

source scripts/servers.sh

phase_start=$SECONDS
phase() {
  local now=$SECONDS
  [ -z "${phase_name:-}" ] || echo "== $phase_name took $((now - phase_start))s"
  phase_name=$1 phase_start=$now
  [ -z "$phase_name" ] || echo "== $phase_name"
}

status=0

phase "dependencies"
bash scripts/install_deps.sh
source scripts/venv.sh

# Runs before the build so a layering fault shows even when the build breaks; the tests still run.
phase "include layers"
bash scripts/check_layers_test.sh || status=1
bash scripts/check_layers.sh || status=1

# One build serves both test suites: pip builds the engine, the extension module and the GoogleTest
# binary in one build tree and installs the package from it. Every build here keeps line tables
# only (-g1), which is what a failure's stack trace needs, and compiles a fifth faster than -g.
phase "build and install the package"
jobs=$(nproc 2>/dev/null || echo 2)
build="$root/build-ci"
optimized="-O2 -g1 -DNDEBUG"
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  --no-build-isolation --config-settings=build-dir="$build" --config-settings=cmake.build-type=RelWithDebInfo \
  --config-settings=cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimized" \
  --config-settings=cmake.define.KORVEL_BUILD_TESTS=ON --config-settings=cmake.define.KORVEL_WERROR=ON .

logs="$root/build-ci-logs"
rm -rf "$logs"
mkdir -p "$logs"

# A run in the background, its output in $logs/NAME.log.
declare -A lane_pid
lane_start() {  # lane_start NAME COMMAND...
  local name=$1
  shift
  (
    began=$SECONDS rc=0
    "$@" || rc=$?
    echo "$((SECONDS - began))" >"$logs/$name.took"
    exit "$rc"
  ) >"$logs/$name.log" 2>&1 &
  lane_pid[$name]=$!
}
lane_finish() {  # lane_finish NAME TITLE: waits for the run and prints its output; its exit status
  local rc=0
  wait "${lane_pid[$1]}" || rc=$?
  echo "== $2 (in the background) took $(cat "$logs/$1.took" 2>/dev/null || echo '?')s"
  cat "$logs/$1.log"
  return "$rc"
}

trap stop_servers EXIT
start_servers main
start_servers side

sanitize=1
if [ "${KORVEL_SKIP_SANITIZE:-0}" = 1 ] && ! in_ci; then
  sanitize=0
  echo "sanitizer passes skipped (KORVEL_SKIP_SANITIZE=1)" >&2
fi

# Warnings do not fail the sanitized builds: GCC's flow analysis misfires on instrumented code, and
# the plain build holds the warning bar. They are compiled with -Og: at -O2 the instrumented code
# takes twice as long to build (UndefinedBehaviorSanitizer four times as long on a test file), and
# their tests run as fast. Each builds only the GoogleTest binary and the engine it links.
asan_build="$root/build-ci-asan"
tsan_build="$root/build-ci-tsan"
sanitized_build() {  # sanitized_build DIR SANITIZERS: leaves its exit status in $logs/DIRNAME.rc
  local rc=0 t0=$SECONDS
  {
    cmake -S . -B "$1" -G Ninja -DKORVEL_BUILD_TESTS=ON -DKORVEL_BUILD_PYTHON=OFF -DKORVEL_WERROR=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" -DKORVEL_SANITIZE="$2" >/dev/null &&
      ninja -C "$1" -j "$jobs" korvel_tests
  } || rc=$?
  echo "$rc" >"$logs/${1##*/}.rc"
  echo "== the build in ${1##*/} took $((SECONDS - t0))s"
  return "$rc"
}
# The ThreadSanitizer build comes first: its test run is the longest, and goes on (beside the plain
# GoogleTest run's servers) while the other sanitized build compiles.
sanitized_builds() {  # runs in a subshell of its own, which it moves to the lowest priority
  renice -n 19 -p "$BASHPID" >/dev/null
  ionice -c 3 -p "$BASHPID" 2>/dev/null || true
  local rc=0
  echo "ThreadSanitizer:"
  sanitized_build "$tsan_build" thread || rc=1
  echo "AddressSanitizer and UndefinedBehaviorSanitizer:"
  sanitized_build "$asan_build" address,undefined || rc=1
  return "$rc"
}
if [ "$sanitize" = 1 ]; then lane_start builds sanitized_builds; fi

# The tests that fork a child process (named ...Processes...) are left out under ThreadSanitizer: it
# cannot run a forked child of a threaded program.
side_tests() {  # the plain GoogleTest run, then (once its build is done) the one under ThreadSanitizer
  local rc=0 builds=${lane_pid[builds]:-} t0=$SECONDS
  echo "== C++ tests (GoogleTest)"
  with_servers side "$build/tests/cpp/korvel_tests" --gtest_brief=1 || rc=1
  echo "== C++ tests (GoogleTest) took $((SECONDS - t0))s"
  [ "$sanitize" = 1 ] || return "$rc"
  while [ ! -e "$logs/build-ci-tsan.rc" ] && kill -0 "$builds" 2>/dev/null; do sleep 5; done
  if [ "$(cat "$logs/build-ci-tsan.rc" 2>/dev/null)" != 0 ]; then
    echo "the ThreadSanitizer build failed" >&2
    return 1
  fi
  t0=$SECONDS
  echo "== C++ tests under ThreadSanitizer"
  with_servers side env TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    "$tsan_build/tests/cpp/korvel_tests" --gtest_brief=1 --gtest_filter='-*Processes*' || rc=1
  echo "== C++ tests under ThreadSanitizer took $((SECONDS - t0))s"
  return "$rc"
}
lane_start side side_tests

phase "Python tests (pytest)"
(cd "$root/tests/python" && with_servers main python3 -m pytest -q -p no:cacheprovider "$root/tests/python") || status=1

if [ "$sanitize" = 1 ]; then
  phase ""
  if ! lane_finish builds "builds with ThreadSanitizer, and with AddressSanitizer and UndefinedBehaviorSanitizer"; then
    echo "a sanitized build failed" >&2
    status=1
  fi
fi

if [ "$(cat "$logs/build-ci-asan.rc" 2>/dev/null)" = 0 ]; then
  phase "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  # LeakSanitizer needs ptrace, which some containers deny; without it the pass still catches
  # memory errors and undefined behaviour.
  leaks=1
  if ! ASAN_OPTIONS=detect_leaks=1 "$asan_build/tests/cpp/korvel_tests" --gtest_list_tests >/dev/null 2>&1; then
    leaks=0
    echo "LeakSanitizer does not work here; leaks are not checked" >&2
  fi
  with_servers main env ASAN_OPTIONS="detect_leaks=$leaks:strict_string_checks=1:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" "$asan_build/tests/cpp/korvel_tests" --gtest_brief=1 || status=1
fi

phase ""
lane_finish side "C++ tests (GoogleTest, then under ThreadSanitizer)" || status=1

exit "$status"

#!/usr/bin/env bash
# Installs every dependency (the Python ones into the virtual environment .venv, which every step
# below runs from), checks the include layers, starts the servers the tests need on loopback,
# builds and installs the package, with the engine's GoogleTest binary in the same build, runs every
# test, then builds the GoogleTest binary again with AddressSanitizer and UndefinedBehaviorSanitizer,
# and once more with ThreadSanitizer, and runs each.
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

trap stop_servers EXIT
start_servers

phase "C++ tests (GoogleTest)"
"$build/tests/cpp/korvel_tests" --gtest_brief=1 || status=1

phase "Python tests (pytest)"
(cd "$root/tests/python" && python3 -m pytest -q -p no:cacheprovider "$root/tests/python") || status=1

if [ "${KORVEL_SKIP_SANITIZE:-0}" = 1 ] && ! in_ci; then
  phase ""
  echo "sanitizer passes skipped (KORVEL_SKIP_SANITIZE=1)" >&2
  exit "$status"
fi

sanitized_build() {  # sanitized_build DIR SANITIZERS
  # Warnings do not fail these builds: GCC's flow analysis misfires on instrumented code, and the
  # plain build above holds the warning bar.
  cmake -S . -B "$1" -G Ninja -DKORVEL_BUILD_TESTS=ON -DKORVEL_BUILD_PYTHON=OFF -DKORVEL_WERROR=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimized" -DKORVEL_SANITIZE="$2" >/dev/null
  ninja -C "$1" -j "$jobs" korvel_tests
}

phase "build with AddressSanitizer and UndefinedBehaviorSanitizer"
asan_build="$root/build-ci-asan"
sanitized_build "$asan_build" address,undefined

phase "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# LeakSanitizer needs ptrace, which some containers deny; without it the pass still catches
# memory errors and undefined behaviour.
leaks=1
if ! ASAN_OPTIONS=detect_leaks=1 "$asan_build/tests/cpp/korvel_tests" --gtest_list_tests >/dev/null 2>&1; then
  leaks=0
  echo "LeakSanitizer does not work here; leaks are not checked" >&2
fi
ASAN_OPTIONS="detect_leaks=$leaks:strict_string_checks=1:detect_stack_use_after_return=1" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  "$asan_build/tests/cpp/korvel_tests" --gtest_brief=1 || status=1

phase "build with ThreadSanitizer"
tsan_build="$root/build-ci-tsan"
sanitized_build "$tsan_build" thread

# The tests that fork a child process (named ...Processes...) are left out: ThreadSanitizer cannot
# run a forked child of a threaded program.
phase "C++ tests under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  "$tsan_build/tests/cpp/korvel_tests" --gtest_brief=1 --gtest_filter='-*Processes*' || status=1

phase ""
exit "$status"

#!/usr/bin/env bash
# Installs every dependency, starts the servers the tests need on loopback, builds the engine with
# its GoogleTest binary and the Python package, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install_deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
build="$root/build-ci"
cmake -S . -B "$build" -G Ninja -DKORVEL_BUILD_TESTS=ON -DKORVEL_BUILD_PYTHON=ON \
  -DKORVEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j "$jobs"

source scripts/servers.sh
start_servers
trap stop_servers EXIT

status=0
echo "== C++ tests (GoogleTest)"
"$build/tests/cpp/korvel_tests" --gtest_brief=1 || status=1

echo "== Python package and tests (pytest)"
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
(cd "$root/tests/python" && python3 -m pytest -q -p no:cacheprovider "$root/tests/python") || status=1

exit "$status"

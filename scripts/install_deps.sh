#!/usr/bin/env bash
# Installs everything korvel needs to build and test: Debian packages by name, then the Python
# packages from PyPI into the virtual environment .venv in the checkout, made on the `python3` the
# PATH finds (Debian's own, which refuses packages installed beside its own, or another). The
# scripts that build and run korvel put .venv/bin first on the PATH (scripts/venv.sh). Safe to run
# again: it only installs what is missing, and keeps .venv while its interpreter still runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

DEBIAN_PACKAGES=(
  python3 python3-dev python3-venv python3-pip
  g++ make pkg-config cmake ninja-build
  libfmt-dev rapidjson-dev libhowardhinnant-date-dev tzdata
  libssl-dev libgtest-dev libgmock-dev
  ca-certificates openssl
  libcurl4-openssl-dev librdkafka-dev
  libsqlite3-dev libpq-dev postgresql
  libhiredis-dev redis-server
  libnats-dev nats-server
)
PYTHON_PACKAGES=(scikit-build-core cloudpickle pytest redis)
PYTHON_PACKAGES+=(cloudevents)  # the event sink tests read envelopes back with the CloudEvents SDK

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The environment does not see the interpreter's own site-packages: what korvel runs on is what is
# installed here, whichever interpreter it was made on. One whose interpreter no longer runs (it
# was removed or upgraded away) is made again.
venv="$root/.venv"
if ! "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
  [ ! -e "$venv" ] || echo "making $venv again: its interpreter or pip no longer runs"
  rm -rf "$venv"
  python3 -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check --root-user-action=ignore "${PYTHON_PACKAGES[@]}"

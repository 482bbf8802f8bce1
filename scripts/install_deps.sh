#!/usr/bin/env bash
# Installs everything korvel needs to build and test: Debian packages by name, then the Python
# packages from PyPI. Safe to run again; it only installs what is missing.
set -euo pipefail

DEBIAN_PACKAGES=(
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

python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore "${PYTHON_PACKAGES[@]}"

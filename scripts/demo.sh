#!/usr/bin/env bash
# Installs what korvel needs, builds and installs the package into the virtual environment .venv,
# and runs the demo with it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/install_deps.sh
source scripts/venv.sh
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
cd /tmp && python3 "$root/examples/demo.py"

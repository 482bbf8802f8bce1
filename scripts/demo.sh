#!/usr/bin/env bash
# Installs what korvel needs, builds and installs the package, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
cd /tmp && python3 "$OLDPWD/examples/demo.py"

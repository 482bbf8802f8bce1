# Sourced by the scripts that build and run korvel, after scripts/install_deps.sh made the virtual
# environment .venv in the checkout ($root): puts it first on the PATH, so `python3`, `python` and
# `pip` there, and in every process the scripts and tests start, are the environment's.
export VIRTUAL_ENV="$root/.venv"
export PATH="$VIRTUAL_ENV/bin:$PATH"
unset PYTHONHOME

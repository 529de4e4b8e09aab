# Sourced by the scripts: puts the Python environment tarnwick is installed
# into first on PATH, so that python3, pip, cmake and the test tools all come
# from it. That is the active virtual environment if there is one, else .venv
# in the checkout (scripts/setup.sh makes it). A distribution's own Python is
# never installed into: it may be externally managed.
if [[ -n "${VIRTUAL_ENV:-}" ]]; then
  tarnwick_env="$VIRTUAL_ENV"
else
  tarnwick_env="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.venv"
fi
export VIRTUAL_ENV="$tarnwick_env"
export PATH="$tarnwick_env/bin:$PATH"

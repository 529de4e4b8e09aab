#!/usr/bin/env bash
# Installs what tarnwick needs on a fresh Debian machine (run as root), then
# builds the abi3 wheel into dist/ and installs it into the active virtual
# environment, or else into .venv in the checkout, which it makes (a
# distribution's Python is externally managed), with the extras the tour
# shows (the Zenoh client, FlatBuffers) and Graphviz. With --test it also
# installs the tools the test suite uses, the OpenTelemetry SDK for tarnwick.otel
# (the extra tarnwick[otel]; the wheel itself is installed without dependencies)
# Graphviz for tarnwick.diagram's pictures, and the libraries benchmarks/bench_peers.py
# measures against (the extra tarnwick[bench]), and coverage.py and gcovr for
# tools/coverage.
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=0
if [[ "${1:-}" == "--test" ]]; then with_tests=1; fi

# Each step says what it does: the whole takes minutes.
step_number=0
step() {
  step_number=$((step_number + 1))
  echo "[setup $step_number] $*"
}

# Graphviz's dot draws the tour's picture of the cell, and those the tests render.
system_packages=(g++ libsqlite3-dev graphviz)
if ((with_tests)); then system_packages+=(libgtest-dev util-linux chrony); fi
# Debian's own Python makes virtual environments and builds extensions only
# with these.
if [[ "$(python3 -c 'import sys; print(sys.base_prefix)')" == /usr ]]; then
  system_packages+=(python3-venv python3-dev)
fi

missing=()
for package in "${system_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  step "Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  step "Debian packages: all there (${system_packages[*]})"
fi

source scripts/python-env.sh
if [[ ! -x "$tarnwick_env/bin/python3" ]]; then
  step "a virtual environment in $tarnwick_env"
  # Made with the python3 that PATH found before the environment.
  PATH="${PATH#"$tarnwick_env/bin:"}" python3 -m venv "$tarnwick_env"
fi

step "into $tarnwick_env: the build tools (scikit-build-core, CMake, Ninja) and FlatBuffers"
# The demo builds FlatBuffers payloads with the official package.
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  "scikit-build-core>=0.10" cmake ninja flatbuffers
# The tour records its cell with tarnwick[record].
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  "foxglove-sdk>=0.30" "mcap>=1.2" "lz4>=4" "zstandard>=0.20" "eclipse-zenoh>=1.10"
# The wheel goes in without its dependencies, so the test set-up installs
# the packages of the extras the tests use: tarnwick[zenoh] is the Zenoh client.
if ((with_tests)); then
  step "the test tools: pytest, mypy, the Zenoh client, the OpenTelemetry SDK, the benchmark peers"
  # The OTLP exporter stays below 1.46: 1.46.1 names a transport release
  # (opentelemetry-exporter-http-transport 0.67b1) that the package index
  # does not hold, and pip does not fall back from it to 1.45.
  python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
    pytest mypy abi3audit "eclipse-zenoh>=1.10" "cryptography>=42" \
    "foxglove-sdk>=0.30" "mcap>=1.2" "lz4>=4" "zstandard>=0.20" "websockets>=12" \
    "opentelemetry-sdk>=1.35" "opentelemetry-api>=1.35" \
    "opentelemetry-exporter-otlp-proto-http>=1.35,<1.46" "opentelemetry-proto>=1.35" \
    "coverage>=7.10" "gcovr>=7" \
    "filelock>=3.12" "ntplib>=0.4" "duckdb>=1.0" "numpy>=1.24"  # for benchmarks/bench_peers.py
  # The formatters and the linter at fixed versions, so that every machine
  # formats alike (tools/format, .pre-commit-config.yaml, .ci/run).
  step "the formatters and the linter: clang-format, clang-tidy, ruff, pre-commit"
  python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
    "clang-format==23.1.5" "clang-tidy==23.1.4" "ruff==0.17.7" "pre-commit>=3.2"
fi

# The test set-up is CI's gate, so warnings fail it; a plain install only
# needs a working module, whatever a newer compiler may warn about.
build_options=()
if ((with_tests)); then build_options+=(--config-settings=cmake.define.TARNWICK_WERROR=ON); fi
rm -rf dist
step "building the wheel (the C++ core: a few minutes; its log is build/setup-wheel.log)"
mkdir -p build
# The build's progress lines ([done/total] step) are shown as they come, a
# compile named by its source file; pip's own chatter goes to the log alone.
if ! python3 -m pip wheel -v --disable-pip-version-check --no-deps -w dist \
  --config-settings=build.verbose=true "${build_options[@]}" . 2>&1 |
  tee build/setup-wheel.log | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' |
  sed -u -E -e 's#^ *(\[[0-9/]+\]) .* -c [^ ]*/(native/[^ ]*)$#  \1 compiling \2#' \
    -e 's#^ *(\[[0-9/]+\]) [^c].*#  \1 linking, or a build step#'; then
  : # grep finds nothing to show when the build was already up to date
fi
if ! ls dist/tarnwick-*.whl >/dev/null 2>&1; then
  tail -n 40 build/setup-wheel.log >&2
  echo "the wheel did not build: build/setup-wheel.log has all of its output" >&2
  exit 1
fi
wheel=$(ls dist/tarnwick-*.whl)
step "installing $wheel with the extras zenoh and demo"
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  --force-reinstall --no-deps "$wheel"
# The reinstall above leaves the dependencies alone; this brings in those the
# package declares (the SQL parser) and those of the extras the tour shows,
# and keeps any that already fit.
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore "$wheel[zenoh,demo]"
step "done: run the tour with $tarnwick_env/bin/python3 -m tarnwick"

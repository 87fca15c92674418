#!/usr/bin/env bash
# Brings a machine from nothing to a built and installed korvanta in .venv/.
# Every step checks first and does nothing when its work is already done.
set -euo pipefail
cd "$(dirname "$0")/.."

# python3-dev and python3-venv: the headers the extension builds against and
# `python3 -m venv`, both missing from a bare Debian 12.
APT_PACKAGES=(g++ cmake make python3-dev python3-venv libzstd-dev libeigen3-dev
              libboost1.81-dev nlohmann-json3-dev libgtest-dev)
# The module's own build and run needs, then test-only references.
PY_PACKAGES=(
  numpy
  "pyarrow>=26,<27"
  "scikit-build-core>=0.9"
  ninja
  "pytest>=7.3"  # tmp_path_retention_policy: only failed tests keep their folders
  msgpack
  psutil
  zstandard
  scipy
  pandas
  statsmodels
  scikit-learn
  dtaidistance
  dtw-python
  antropy
  ordpy
)
VENV=.venv
PYTHON=${PYTHON:-python3}
# apt_get_waiting: apt-get that waits for a package manager another program runs.
. scripts/apt_wait.sh

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  apt_get_waiting update -qq
  apt_get_waiting install -y -qq "${missing[@]}"
fi

if [ ! -x "$VENV/bin/python" ]; then
  echo "setup: creating $VENV"
  "$PYTHON" -m venv "$VENV"
fi
stamp="$VENV/.korvanta-packages"
want=$(printf '%s\n' "${PY_PACKAGES[@]}")
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "setup: installing Python packages"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check "${PY_PACKAGES[@]}"
  printf '%s' "$want" > "$stamp"
fi

# Incremental: the build tree under build/py is kept between runs. It defines
# the C++ tests and the probe module but builds neither: `make test` builds
# them there (target korvanta_tests). A plain `pip install .` defines no tests,
# in build/pip. Verbose, so the configure and ninja's compile lines show how
# far a first build has come.
echo "setup: building korvanta in build/py"
"$VENV/bin/python" -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps \
  -Cbuild-dir=build/py -Ccmake.define.KORVANTA_BUILD_TESTS=ON .

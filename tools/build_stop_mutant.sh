#!/usr/bin/env bash
# Builds a mutant of the module whose calls mishear a stop, to show that the
# stop tests catch it: "deaf" (every look for a stop says there is none; a
# held Ctrl-C or SIGTERM still comes out as the call ends) or "drops" (a stop
# a look sees is consumed and forgotten). The patch tools/stop_mutants/NAME.patch
# goes over a copy of the sources in build/NAME-src, built as build/py is
# into build/NAME. Then:
#   KORVANTA_BUILD_DIR=build/NAME .venv/bin/python -m pytest tests/<stop tests>
# Usage: tools/build_stop_mutant.sh deaf|drops [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: $0 deaf|drops [jobs]}
jobs=${2:-3}
patch_file=tools/stop_mutants/$name.patch
[ -f "$patch_file" ] || { echo "no $patch_file" >&2; exit 2; }
src=build/$name-src
rm -rf "$src"
mkdir -p "$src"
git ls-files -z CMakeLists.txt cmake src tests/cpp tests/probe | xargs -0 cp --parents -t "$src"
patch -s -d "$src" -p1 < "$patch_file"
cmake -S "$src" -B "build/$name" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DCMAKE_BUILD_TYPE=Release -DKORVANTA_BUILD_TESTS=ON > /dev/null
cmake --build "build/$name" -j "$jobs" --target all

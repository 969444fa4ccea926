#!/usr/bin/env bash
# Builds the Python package from this source tree with pip into a virtual environment and runs its
# tests: scripts/test-python.sh <buildDirectory> [install|test]. `install` only builds and installs
# the package, `test` only runs the tests of the package installed before; with neither, both. The
# environment and the package's CMake build stay in <buildDirectory>/python-package and are reused,
# so a second run only rebuilds what changed. Uses Debian's /usr/bin/python3, whose venv module and
# headers install-deps.sh installs.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ] || { [ $# -eq 2 ] && [ "$2" != install ] && [ "$2" != test ]; }; then
  echo "Usage: $0 <buildDirectory> [install|test]" >&2
  exit 2
fi
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$1/python-package"
build_dir="$(cd "$1" && pwd)"
work="$build_dir/python-package"
python="$work/venv/bin/python"
export PIP_DISABLE_PIP_VERSION_CHECK=1
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"

install_package() {
  [ -x "$python" ] || /usr/bin/python3 -m venv "$work/venv"
  # The build requirements go into the environment too, so that the package builds without
  # isolation: their paths stay the same from run to run and the CMake build can be reused. Every
  # extra (OME-Zarr, Dask, the tests' own) is installed, so that every test runs.
  local requirements
  mapfile -t requirements < <("$python" - "$source_dir/python/pyproject.toml" <<'PY'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)
requirements = project["build-system"]["requires"] + project["project"]["dependencies"]
for extra in project["project"]["optional-dependencies"].values():
    requirements += extra
for r in sorted(set(requirements)):
    print(r)
PY
  )
  # uv fetches them in parallel: pip's one request after another took minutes where uv takes seconds.
  [ -x "$work/venv/bin/uv" ] || "$python" -m pip install --quiet uv
  "$work/venv/bin/uv" pip install --quiet --python "$python" "${requirements[@]}"
  # The extension module links the library of the build tree under test instead of compiling it
  # again; a sanitizer tree's library cannot be loaded by Python, so there the package builds its own.
  local core=()
  if grep -q '^TARVANE_SANITIZE:STRING=$' "$build_dir/CMakeCache.txt" 2>/dev/null &&
     [ -f "$build_dir/tarvaneCoreConfig.cmake" ]; then
    core=(--config-settings=cmake.define.TARVANE_CORE_BUILD_TREE="$build_dir")
  fi
  "$python" -m pip install --quiet --no-build-isolation --no-deps --force-reinstall \
    --config-settings=build-dir="$work/cmake-build" "${core[@]}" "$source_dir/python"
}

run_tests() {
  # The tests compare the package with the programs of this build.
  export TARVANE_BUILD_DIR="$build_dir"
  cd "$work"
  exec "$python" -m pytest -p no:cacheprovider "$source_dir/python/tests"
}

case "${2:-both}" in
  install) install_package ;;
  test) run_tests ;;
  both) install_package && run_tests ;;
esac

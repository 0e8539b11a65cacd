#!/usr/bin/env bash
# Builds and installs the module, then runs every test: the C++ unit tests
# (ctest) and the Python tests (pytest). Fails when a test fails, when no test
# ran, or when the binding library reports objects leaked at interpreter exit.
set -euo pipefail
cd "$(dirname "$0")/.."

# Compile jobs of every build below (the module and the C++ tests).
jobs="${ULMORA_JOBS:-$(nproc)}"

# GoogleTest first: without it (and without root to install it) the run
# stops here, before minutes of building.
source tools/ensure_gtest.sh

# The module's build requirements go into this environment and the install
# builds without isolation: scikit-build-core clears its build folder in
# every new isolated environment, and pip makes one per run. The folder is
# this command's own, not the `build/{wheel_tag}` of `pip install .`, so
# neither command finds the other's configuration there and each rebuilds
# only what changed since its own last run. Keep the versions in step with
# pyproject.toml.
python3 -m pip install -q "scikit-build-core>=0.10,<2" "nanobind>=3.1.0,<3.2" "cmake>=3.18" ninja
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" python3 -m pip install -q --no-build-isolation \
  -C build-dir="build/test-install-{wheel_tag}" ".[test]"

cmake -S . -B build/cpp-tests -DULMORA_BUILD_MODULE=OFF -DULMORA_BUILD_CPP_TESTS=ON >/dev/null
cmake --build build/cpp-tests -j "$jobs" >/dev/null
ctest --test-dir build/cpp-tests --output-on-failure --no-tests=error

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Run from tests/ so that `import ulmora_ext` finds the installed module, not the sources.
set +e
(cd tests && python3 -X faulthandler -m pytest -q -p no:cacheprovider "$@") 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
if grep -q "nanobind: leaked" "$log"; then
  echo "FAILED: nanobind reported leaked objects at interpreter exit" >&2
  exit 1
fi
if [ "$status" -eq 5 ]; then
  echo "FAILED: pytest collected no tests" >&2
fi
exit "$status"

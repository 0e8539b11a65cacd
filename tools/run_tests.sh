#!/usr/bin/env bash
# Builds and installs the module, then runs every test: the C++ unit tests
# (ctest) and the Python tests (pytest). Fails when a test fails, when no test
# ran, or when the binding library reports objects leaked at interpreter exit.
set -euo pipefail
cd "$(dirname "$0")/.."

# The module's build requirements go into this environment and the install
# builds without isolation: an isolated build environment has a new path on
# every run, which makes CMake configure the kept build folder afresh and
# rebuild everything. Keep the versions in step with pyproject.toml.
python3 -m pip install -q "scikit-build-core>=0.10,<2" "nanobind>=3.1.0,<3.2" "cmake>=3.18" ninja
python3 -m pip install -q --no-build-isolation ".[test]"

source tools/ensure_gtest.sh
cmake -S . -B build/cpp-tests -DULMORA_BUILD_MODULE=OFF -DULMORA_BUILD_CPP_TESTS=ON >/dev/null
cmake --build build/cpp-tests -j "${ULMORA_JOBS:-$(nproc)}" >/dev/null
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

#!/usr/bin/env bash
# Builds and installs the module, then runs every test: the C++ unit tests
# (ctest) and the Python tests (pytest). Fails when a test fails, when no test
# ran, or when the binding library reports objects leaked at interpreter exit.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 -m pip install -q ".[test]"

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

#!/usr/bin/env bash
# Runs the C++ and Python tests against builds instrumented with
# AddressSanitizer and UBSan. The sanitized module is loaded from its build
# folder (PYTHONPATH), so the installed module is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
san=${ULMORA_SANITIZE:-address,undefined}
jobs=${ULMORA_JOBS:-$(nproc)}

# GoogleTest first, before any install or build (see the script).
source tools/ensure_gtest.sh

# What a fresh machine lacks: the module is configured with CMake directly,
# so the binding library (a build requirement that pip otherwise fetches into
# an isolated build environment) and the test requirements are installed
# into the active environment; keep the versions in step with pyproject.toml.
python3 -m pip install -q "nanobind>=3.1.0,<3.2" "numpy>=1.22" "pytest>=7" biopython

cmake -S . -B build/san-cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULMORA_BUILD_MODULE=OFF \
  -DULMORA_BUILD_CPP_TESTS=ON -DULMORA_SANITIZE="$san" >/dev/null
cmake --build build/san-cpp -j "$jobs" >/dev/null
build/san-cpp/ulmora_cpp_tests

cmake -S . -B build/san-py -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULMORA_SANITIZE="$san" \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build build/san-py -j "$jobs" >/dev/null
preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
# CPython itself is not instrumented and keeps memory until exit, so leak
# reports would be noise.
cd tests
PYTHONPATH="$PWD/../build/san-py" LD_PRELOAD="$preload" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  python3 -m pytest -q -p no:cacheprovider "$@"

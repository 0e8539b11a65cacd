#!/usr/bin/env bash
# Makes sure Debian's GoogleTest package is there (the C++ unit tests build
# against it). Sourced by the test scripts before they build anything, so a
# machine that lacks it learns so at once, not after the module's build.
# As root it installs the package when it is missing; without root it stops
# the calling script, naming the package and the command that installs it.
if ! dpkg -s libgtest-dev >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "FAILED: the C++ unit tests need GoogleTest (Debian's package libgtest-dev)," \
      "which is not installed, and installing it needs root. Install it once with:" >&2
    echo "  sudo apt-get install libgtest-dev" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
fi

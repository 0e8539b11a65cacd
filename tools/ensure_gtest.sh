#!/usr/bin/env bash
# Installs Debian's GoogleTest package when it is missing (the C++ unit tests
# build against it). Sourced by the test scripts.
if ! dpkg -s libgtest-dev >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
fi

#!/usr/bin/env bash
# Runs every test: sets up the dependencies, builds the image and the tests
# in build/, then runs CTest (host unit tests and QEMU end-to-end tests).
# Arguments go to the CMake configuration (e.g. -DKERNEL=path).
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$root/tools/deps.sh"
build
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --label-exclude fuzz

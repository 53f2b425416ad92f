#!/usr/bin/env bash
# Runs every test: sets up the dependencies, builds the image and the tests
# in build/, then runs CTest (host unit tests and QEMU end-to-end tests).
# Extra arguments go to the CMake configuration (e.g. -DKERNEL=path).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)" --label-exclude fuzz

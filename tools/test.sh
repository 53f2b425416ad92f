#!/usr/bin/env bash
# Runs every test: sets up the dependencies, builds the image and the tests
# in build/, then runs CTest (host unit tests and QEMU end-to-end tests).
# Arguments go to the CMake configuration (e.g. -DKERNEL=path).
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$root/tools/deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release "${cmake_args[@]}"
cmake --build "$root/build" -j "$(nproc)"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)" --label-exclude fuzz

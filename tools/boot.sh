#!/usr/bin/env bash
# Builds the boot image around a kernel and boots it under QEMU (virt,
# Cortex-A15, QEMU's own -kernel loader), printing what the kernel prints.
# The kernel is the bundled probe kernel unless -DKERNEL=path is given.
# Arguments go to the CMake configuration of build/.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$root/tools/deps.sh"
build --quiet
image=$(built_image)
echo "boot: $image" >&2
timeout "${BOOT_TIMEOUT:-60}" qemu-system-arm -M virt -cpu cortex-a15 -m 512 -nographic \
  -nic none -semihosting-config enable=on,target=native -kernel "$image"

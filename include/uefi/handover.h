/*
 * The door from the UEFI stub into the bare boot path. In the image it is
 * the assembly routine of boot/handover.S; the host tests link a double in
 * its place that records the three arguments and goes back to the test.
 */
#ifndef TOVAK_UEFI_HANDOVER_H
#define TOVAK_UEFI_HANDOVER_H

#include <stdint.h>

extern "C" {

/*
 * Called once boot services are gone: kernel_destination (2 MiB-aligned
 * base + 0x8000) in r0, the devicetree built for the kernel in r1 and its
 * totalsize in r2. Decompresses and enters the kernel; never returns.
 */
[[noreturn]] void uefi_handover_entry(uint32_t kernel_destination, const void *devicetree,
				      uint32_t devicetree_bytes);

}

#endif

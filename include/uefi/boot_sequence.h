/*
 * The fixed order of the boot once the kernel's memory is reserved: the
 * processor check, the optional services (graphics, measurement log,
 * initial RAM disk, entropy seed), the runtime-properties rule, the memory
 * reservation table, and finally the devicetree, the exit from boot
 * services and the hand-over.
 */
#ifndef TOVAK_UEFI_BOOT_SEQUENCE_H
#define TOVAK_UEFI_BOOT_SEQUENCE_H

#include <stddef.h>
#include <stdint.h>

#include "efi/loaded_image.h"

/*
 * Installed for the kernel under TOVAK_EFI_MEMORY_RESERVATION_TABLE_GUID as
 * zeros; what the fields mean is the kernel's business, the stub never
 * touches the record again.
 */
struct memreserve_entry {
	uint32_t first;
	uint32_t second;
	alignas(8) uint64_t third;
};
static_assert(sizeof(memreserve_entry) == 16, "memreserve_entry is 16 bytes");
static_assert(offsetof(memreserve_entry, third) == 8, "memreserve_entry layout");

extern "C" {

/*
 * Runs the boot to its end. Returns only with a failure status; the caller
 * then gives back the kernel region and the command line, unless boot
 * services have already been left (boot_services_exit_started).
 */
EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
			     uint32_t kernel_destination, const char *command_line);

}

#endif

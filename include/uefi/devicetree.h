/*
 * The devicetree for the kernel: chosen from a "dtb=" file, the firmware's
 * table or nothing, rebuilt into a fresh buffer with the stub's /chosen
 * properties, and handed over with the kernel once boot services are left.
 */
#ifndef TOVAK_UEFI_DEVICETREE_H
#define TOVAK_UEFI_DEVICETREE_H

#include <stdint.h>

#include "efi/loaded_image.h"

/* The one buffer the tree is rebuilt in; it never grows. */
constexpr uint32_t DEVICETREE_BUFFER_BYTES = 0x200000;

extern "C" {

/*
 * Builds the tree, leaves boot services and calls uefi_handover_entry.
 * Returns only on failure: the status of allocate_runtime_map_buffer when
 * that failed, else EFI_LOAD_ERROR.
 */
EFI_STATUS build_devicetree_and_start_kernel(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
					     uint32_t kernel_destination, const char *command_line);

/*
 * The firmware's devicetree configuration table when its header is valid
 * (*size then receives its totalsize), else NULL.
 */
const void *find_firmware_devicetree(uint32_t *size);

}

#endif

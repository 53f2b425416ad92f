/* The initial RAM disk: from a LoadFile2 provider, else from "initrd=" files. */
#ifndef TOVAK_UEFI_INITRD_H
#define TOVAK_UEFI_INITRD_H

#include <stddef.h>
#include <stdint.h>

#include "efi/loaded_image.h"

/*
 * Where the disk lies, for the kernel: the configuration table under
 * TOVAK_EFI_INITRD_MEDIA_GUID points at this record.
 */
struct initrd_location_table {
	uint32_t initrd_base;  /* physical address of the first byte */
	uint32_t initrd_size;  /* length in bytes */
};
static_assert(sizeof(initrd_location_table) == 8, "initrd_location_table layout");
static_assert(offsetof(initrd_location_table, initrd_size) == 4, "initrd_location_table layout");

/* The bytes of initrd_media_device_path. */
constexpr uint32_t INITRD_MEDIA_DEVICE_PATH_BYTES = 24;

extern "C" {

/*
 * The device path on which a provider of the load file 2 protocol offers
 * the disk: a vendor media node with TOVAK_EFI_INITRD_MEDIA_GUID, then the
 * end node.
 */
extern const uint8_t initrd_media_device_path[INITRD_MEDIA_DEVICE_PATH_BYTES];

/*
 * Loads the disk below hard_limit and installs its location table (*out,
 * when out is not NULL, receives it). EFI_SUCCESS also when there is none
 * or "noinitrd" is set; any other status after the message, with nothing
 * left allocated or installed.
 */
EFI_STATUS acquire_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t preferred_limit,
			  uint32_t hard_limit, initrd_location_table **out);

}

#endif

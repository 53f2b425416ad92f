/* The initial RAM disk: from a LoadFile2 provider, else from "initrd=" files. */
#ifndef TOVAK_UEFI_INITRD_H
#define TOVAK_UEFI_INITRD_H

#include <stdint.h>

#include "efi/loaded_image.h"

/* Where the disk lies, for the kernel. */
struct initrd_location_table;

extern "C" {

/*
 * Loads the disk below hard_limit and installs its location table (*out,
 * when out is not NULL, receives it). EFI_SUCCESS also when there is none.
 */
EFI_STATUS acquire_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t preferred_limit,
			  uint32_t hard_limit, initrd_location_table **out);

}

#endif

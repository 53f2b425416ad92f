/* Files named on the command line ("dtb=", "initrd="), loaded into one buffer. */
#ifndef TOVAK_UEFI_LOAD_FILES_H
#define TOVAK_UEFI_LOAD_FILES_H

#include <stdint.h>

#include "efi/device_path.h"
#include "efi/loaded_image.h"

extern "C" {

/*
 * The firmware's device-path-from-text protocol, NULL until a lookup finds
 * it; then kept for every later file and call.
 */
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *device_path_from_text_cache;

/*
 * Loads every file that an occurrence of option (option_bytes bytes of
 * UTF-16, without its NUL) names in the raw load options, back to back
 * into EfiLoaderData pages ending at or below hard_limit. EFI_SUCCESS with
 * *address and *size set; EFI_NOT_READY with both 0 when nothing was
 * loaded; any other status with both untouched and nothing allocated.
 */
EFI_STATUS load_files_from_command_line(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option,
					uint32_t option_bytes, uint32_t preferred_limit,
					uint32_t hard_limit, uint32_t *address, uint32_t *size);

}

#endif

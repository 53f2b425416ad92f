/*
 * The firmware's way into the stub: the PE/COFF entry point and the kernel
 * command line it reads from the load options.
 */
#ifndef TOVAK_UEFI_ENTRY_H
#define TOVAK_UEFI_ENTRY_H

#include "efi/loaded_image.h"
#include "efi/system_table.h"

extern "C" {

/* The command line built into the image: empty. */
extern const char builtin_command_line[];

/*
 * The entry point (r0 = image_handle, r1 = table, status in r0). Publishes
 * the table, reads the command line, reserves the kernel's memory and runs
 * the boot sequence. Returns only when the boot failed.
 */
EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table);

/*
 * Converts the load options to the UTF-8 command line and applies its
 * options. On success *line holds the line (never NULL), in an
 * EfiLoaderData pool; on failure *line is not written and nothing stays
 * allocated.
 */
EFI_STATUS read_boot_command_line(EFI_LOADED_IMAGE_PROTOCOL *image, char **line);

}

#endif

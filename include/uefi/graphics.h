/*
 * Graphics output: the framebuffer record for the kernel, installed as a
 * configuration table, and the choice and set-up of the display mode.
 */
#ifndef TOVAK_UEFI_GRAPHICS_H
#define TOVAK_UEFI_GRAPHICS_H

#include <stdint.h>

#include "efi/types.h"

/* The kernel's screen information, 64 bytes. */
struct framebuffer_info;

extern "C" {

/* An installed, zeroed record, or NULL. */
framebuffer_info *create_framebuffer_info_table(void);
/*
 * Chooses a Graphics Output instance among the handles of protocol
 * (handle_bytes bytes of handles, as the size probe reported), applies the
 * "video" request and fills record.
 */
EFI_STATUS configure_graphics_output(framebuffer_info *record, const EFI_GUID *protocol,
				     uint32_t handle_bytes);
/* Removes the table and frees record; NULL does nothing. */
void release_framebuffer_info_table(framebuffer_info *record);

}

#endif

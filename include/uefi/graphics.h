/*
 * Graphics output: the framebuffer record for the kernel, installed as a
 * configuration table, and the choice and set-up of the display mode.
 */
#ifndef TOVAK_UEFI_GRAPHICS_H
#define TOVAK_UEFI_GRAPHICS_H

#include <stdint.h>

#include "efi/graphics_output.h"
#include "efi/types.h"

/* The kernel's screen information, 64 bytes (uefi/framebuffer_info.h). */
struct framebuffer_info;

extern "C" {

/* An installed, zeroed record, or NULL. */
framebuffer_info *create_framebuffer_info_table(void);
/*
 * The same call, reached through the one instruction that opens the
 * stub's code in front of uefi_image_entry; the boot sequence calls this.
 */
framebuffer_info *create_framebuffer_info_table_branch(void);
/*
 * Chooses a Graphics Output instance among the handles of protocol
 * (handle_bytes bytes of handles, as the size probe reported), applies the
 * "video" request and fills record.
 */
EFI_STATUS configure_graphics_output(framebuffer_info *record, const EFI_GUID *protocol,
				     uint32_t handle_bytes);
/* Removes the table and frees record; NULL does nothing. */
void release_framebuffer_info_table(framebuffer_info *record);

/*
 * The depth of a mode as the requests compare it: 32, or for PixelBitMask
 * the span of bits from the lowest to the highest set in any of the masks
 * (0 when all are 0).
 */
uint8_t bits_per_pixel(EFI_GRAPHICS_PIXEL_FORMAT format, EFI_PIXEL_BITMASK masks);
/* The lowest set bit of mask and the span up to its highest; 0 and 0 for 0. */
void decode_channel_mask(uint32_t mask, uint8_t *shift, uint8_t *width);

}

#endif

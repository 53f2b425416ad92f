/*
 * The kernel command line, made from the UTF-16 load options of the
 * loaded image.
 */
#ifndef TOVAK_UEFI_COMMAND_LINE_H
#define TOVAK_UEFI_COMMAND_LINE_H

#include <stdint.h>

#include "efi/loaded_image.h"

/* The longest command line, without its NUL. */
constexpr uint32_t COMMAND_LINE_MAX_BYTES = 1023;

extern "C" {

/*
 * Measures the raw load options, then converts them to NUL-terminated
 * UTF-8 in an EfiLoaderData pool that the caller frees. The line ends at
 * the first NUL or LF; one that would take 1024 bytes or more is cut before
 * its last unquoted white space. *size receives the pool's size (the line
 * and its NUL). NULL when the pool cannot be had; *size is then not written.
 */
char *load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL *image, int32_t *size);

/* A hook on the load options before they are scanned for files: changes nothing. */
void adjust_load_options(CHAR16 **options, UINT32 *options_size);

}

#endif

/*
 * Build configuration of the XZ Embedded decoder for the boot image:
 * single-call mode only (the output buffer is the dictionary), the ARM
 * branch-conversion filter in front of LZMA2, integrity checks none and
 * CRC32. Its memory comes from the boot heap, its CRC32 from xz_crc32.cpp.
 * The same file serves the host tests.
 */
#ifndef TOVAK_XZ_CONFIG_H
#define TOVAK_XZ_CONFIG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define XZ_DEC_SINGLE
#define XZ_DEC_ARM

/* The decoder's entry points under the names the boot code uses. */
#define xz_crc32_init   xz_crc32_table_build
#define xz_dec_init     xz_decoder_create
#define xz_dec_run      xz_decoder_process
#define xz_dec_end      xz_decoder_free

#include "xz.h"
#include "boot_decompress.h"

#define kmalloc(size, flags)    boot_heap_alloc((int32_t)(size))
#define kfree(ptr)              boot_heap_free(ptr)
#define vmalloc(size)           boot_heap_alloc((int32_t)(size))
#define vfree(ptr)              boot_heap_free(ptr)

#define memeq(a, b, size)       (memcmp((a), (b), (size)) == 0)
#define memzero(buf, size)      memset((buf), 0, (size))

#ifndef min
#define min(x, y)               ((x) < (y) ? (x) : (y))
#endif
#define min_t(type, x, y)       min((type)(x), (type)(y))

#define noinline_for_stack      __attribute__((__noinline__))
#define NOINLINE                __attribute__((__noinline__))
#ifndef __always_inline
#define __always_inline         inline __attribute__((__always_inline__))
#endif

/* Byte-wise accessors: the MMU may be off, so nothing relies on unaligned access. */
static inline uint32_t get_unaligned_le32(const uint8_t *buf)
{
	return (uint32_t)buf[0] | ((uint32_t)buf[1] << 8) | ((uint32_t)buf[2] << 16) |
	       ((uint32_t)buf[3] << 24);
}

static inline uint32_t get_unaligned_be32(const uint8_t *buf)
{
	return ((uint32_t)buf[0] << 24) | ((uint32_t)buf[1] << 16) | ((uint32_t)buf[2] << 8) |
	       (uint32_t)buf[3];
}

static inline void put_unaligned_le32(uint32_t val, uint8_t *buf)
{
	buf[0] = (uint8_t)val;
	buf[1] = (uint8_t)(val >> 8);
	buf[2] = (uint8_t)(val >> 16);
	buf[3] = (uint8_t)(val >> 24);
}

static inline void put_unaligned_be32(uint32_t val, uint8_t *buf)
{
	buf[0] = (uint8_t)(val >> 24);
	buf[1] = (uint8_t)(val >> 16);
	buf[2] = (uint8_t)(val >> 8);
	buf[3] = (uint8_t)val;
}

#define get_le32(p) get_unaligned_le32((const uint8_t *)(p))

#endif

/*
 * Layout of processor_cache_table and of the section page table, shared by
 * boot/cache.S and the host tests (plain #defines).
 */
#ifndef TOVAK_CACHE_H
#define TOVAK_CACHE_H

/* processor_cache_table: rows of five words, searched in order. */
#define CACHE_TABLE_ROWS		19
#define CACHE_ROW_SIZE			20
#define CACHE_ROW_ID_VALUE		0
#define CACHE_ROW_ID_MASK		4
#define CACHE_ROW_ENABLE_SLOT		8
#define CACHE_ROW_DISABLE_SLOT		12
#define CACHE_ROW_FLUSH_SLOT		16

/* Bit 0 of the kernel destination in r4: MMU and caches still off. */
#define CACHES_OFF_FLAG			1

/*
 * Cache bits of the 256 sections of the cacheable window (and of the
 * sections that hold the running code): B, C and bit 4 on the processors
 * whose section descriptors carry bit 4 as one; B and C only (normal
 * write-back memory, executable) on ARMv7.
 */
#define SECTION_FLAGS_ARMV4		0x1e
#define SECTION_FLAGS_ARMV7		0x0e
/* The window starts at the table address rounded down to 256 KiB. */
#define CACHE_WINDOW_ALIGN_MASK		0x3ffff
#define CACHE_WINDOW_SIZE		0x10000000

#endif

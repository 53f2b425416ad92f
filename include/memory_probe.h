/*
 * The memory-start probe of the bare boot path. It runs before the GOT
 * fix-up and the BSS clearing, on the image's own stack with MMU and caches
 * off: it touches nothing but its arguments, its stack frame and the
 * devicetree, which it reads in place.
 */
#ifndef TOVAK_MEMORY_PROBE_H
#define TOVAK_MEMORY_PROBE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The start of RAM, from the devicetree at blob (r2 at entry: a devicetree,
 * a tag list or 0) or, whenever that gives no answer, guess.
 */
uint32_t probe_memory_start(uint32_t guess, uintptr_t blob);

/* count 2: the two big-endian cells as one 64-bit number; else the first cell. */
uint64_t read_cells_number(const void *cells, uint32_t count);

/* The root node's property name as a cell count; 1 when missing or short. */
uint32_t read_root_cell_count(const void *blob, const char *name);

#ifdef __cplusplus
}
#endif

#endif

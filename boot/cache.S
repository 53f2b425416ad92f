/*
 * Cache and MMU control entry points.
 *
 * Every processor is served by the do-nothing row for now: the three entry
 * points return at once and the boot runs with MMU and caches off.
 *   enable_caches:       in r4 = kernel destination; keeps r4, r5, r7, r8, sp
 *   disable_caches:      keeps r4-r8, r10, r11, sp, lr
 *   flush_caches_range:  in r0 = start, r1 = end, r4 bit 0 = caches off;
 *                        keeps r4-r8, sp, lr
 */
#include "asm_macros.h"

	.syntax unified
	.arm
	.section .text.cache, "ax"

func enable_caches
	mov	pc, lr
endfunc enable_caches

func run_processor_cache_op
	mov	pc, lr
endfunc run_processor_cache_op

func disable_caches
	mov	pc, lr
endfunc disable_caches

func flush_caches_range
	mov	pc, lr
endfunc flush_caches_range

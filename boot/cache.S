/*
 * Cache and MMU control through the processor table.
 *
 * enable_caches, disable_caches and flush_caches_range read MIDR, take the
 * first row of processor_cache_table that matches it and run that row's
 * routine for the operation; a row without one returns at once, so an
 * unknown processor boots with MMU and caches off. Processors with an MMU
 * get a flat map of 1 MiB sections in the 16 KiB below the kernel
 * destination, with 256 MiB of it cacheable from the start of RAM;
 * processors with a protection unit get one region over the whole 4 GiB.
 *
 * Register contract of the three entry points (no stack is used; the only
 * memory written is the page table):
 *
 *   entry point          inputs                    keeps                  destroys
 *   enable_caches        r4 = kernel destination   r4, r5, r7, r8, sp     r0-r3, r6, r9-r12, lr
 *   disable_caches       none                      r4-r8, r10, r11, sp,   r0-r3, r9, r12
 *                                                  lr
 *   flush_caches_range   r0 = start, r1 = end      r4-r8, sp, lr          r0-r3, r9-r12
 *                        (exclusive), r4 bit 0 =
 *                        caches_off_flag
 *
 * While caches_off_flag is set the MMU and caches are still off: the flush
 * routines then leave the data cache alone and only invalidate the
 * instruction cache where their family does that.
 *
 * Everything assembles for ARMv4. The ARMv7 routines reach their barriers
 * through CP15 (with SCTLR.CP15BEN set first), so no instruction newer
 * than ARMv4 appears here.
 *
 * Code order: .text.cache.enable holds the enable side. .text.cache holds
 * run_processor_cache_op, the table, the disable and the flush routines and
 * lies directly in front of the kernel entry code: the hand-over entry
 * cleans that stretch as one range before it changes the MMU state.
 */
#include "boot_layout.h"
#include "asm_macros.h"
#include "cp15.h"
#include "cache.h"

	.syntax unified
	.arm

/* ------------------------------------------------------------------------
 * Switching on.
 */
	.section .text.cache.enable, "ax"

/*
 * enable_caches: MMU (where the processor has one) and caches on.
 *   in:       r4 = kernel destination, caches_off_flag clear
 *   keeps:    r4, r5, r7, r8, sp
 *   destroys: r0-r3, r6, r9-r12, lr
 */
func enable_caches
	mov	r3, #CACHE_ROW_ENABLE_SLOT
	b	run_processor_cache_op
endfunc enable_caches

/*
 * The enable routines. Entered from a table slot with lr = the return
 * address of enable_caches' caller and r4 = kernel destination.
 *   keep:     r4, r5, r7, r8, sp
 *   destroy:  r0-r3, r6, r9-r12, lr
 */

/*
 * enable_caches_armv7: processors with the CPUID scheme. With a VMSA, the
 * flat map: the window as normal write-back memory, every other section
 * strongly-ordered and execute-never, domain 0 a client so that these
 * attributes apply; short descriptors, one table. Without a VMSA (a
 * protection unit left off), caches only.
 */
func enable_caches_armv7
	ret_addr	.req r10
	has_vmsa	.req r11
	mov	ret_addr, lr
	ldcopr	r0, SCTLR
	tst	r0, #SCTLR_CP15BEN
	bne	1f
	orr	r0, r0, #SCTLR_CP15BEN		@ the barriers below are CP15 ones
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, CP15ISB
1:	ldcopr	has_vmsa, ID_MMFR0
	ands	has_vmsa, has_vmsa, #ID_MMFR0_VMSA_MASK
	beq	2f
	mov	r6, #SECTION_FLAGS_ARMV7
	bl	build_section_page_table	@ r3 = table address
2:	mov	r0, #0
	stcopr	r0, CP15DSB
	teq	has_vmsa, #0
	beq	3f
	stcopr	r0, TLBIALL
3:	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_TRE | SCTLR_A)
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_CP15BEN)
	orr	r0, r0, #SCTLR_U
	teq	has_vmsa, #0
	beq	4f
	orr	r0, r0, #SCTLR_M
	ldcopr	r1, TTBCR
	bic	r1, r1, #TTBCR_EAE
	bic	r1, r1, #(TTBCR_PD0 | TTBCR_N_MASK)
	stcopr	r3, TTBR0			@ no table walk attributes
	mvn	r2, #(DACR_DOMAIN0_CLIENT ^ 0xffffffff)
	stcopr	r2, DACR
	stcopr	r1, TTBCR
4:	mov	r1, #0
	stcopr	r1, CP15ISB
	stcopr	r0, SCTLR
	ldcopr	r0, SCTLR
	stcopr	r1, CP15ISB
	mov	pc, ret_addr
	.unreq	ret_addr
	.unreq	has_vmsa
endfunc enable_caches_armv7

/*
 * enable_caches_armv6: ARM11 cores with the ARMv6 ID format. Alignment
 * checking off and the ARMv6 unaligned-access model on, then everything
 * enable_caches_armv4_mmu does: it follows directly.
 */
func enable_caches_armv6
	ldcopr	r0, SCTLR
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	stcopr	r0, SCTLR
	/* falls through */
endfunc enable_caches_armv6

/*
 * enable_caches_armv4_mmu: cores with an MMU from ARMv4 to ARMv6: the flat
 * map with the window write-back cacheable, then MMU, caches and write
 * buffer on.
 */
func enable_caches_armv4_mmu
	ret_addr	.req r10
	mov	ret_addr, lr
	mov	r6, #SECTION_FLAGS_ARMV4
	bl	build_section_page_table	@ r3 = table address
	mov	r0, #0
	stcopr	r0, CP15DSB			@ drain the write buffer
	stcopr	r0, TLBIALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #(SCTLR_P | SCTLR_D)
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	bl	enable_mmu_common
	mov	r0, #0
	stcopr	r0, TLBIALL
	mov	pc, ret_addr
	.unreq	ret_addr
endfunc enable_caches_armv4_mmu

/* enable_caches_fa526: as ARMv4, with both caches invalidated first. */
func enable_caches_fa526
	ret_addr	.req r10
	mov	ret_addr, lr
	mov	r6, #SECTION_FLAGS_ARMV4
	bl	build_section_page_table	@ r3 = table address
	mov	r0, #0
	stcopr	r0, IDCIALL
	stcopr	r0, CP15DSB			@ drain the write buffer
	stcopr	r0, TLBIALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #SCTLR_I
	bl	enable_mmu_common
	mov	r0, #0
	stcopr	r0, TLBIALL
	mov	pc, ret_addr
	.unreq	ret_addr
endfunc enable_caches_fa526

/*
 * enable_caches_arm94x_mpu: ARM940T and ARM946E-S. Region 7 covers the
 * whole 4 GiB (base 0, size field 0x1f, enabled), cacheable, bufferable
 * and fully accessible for data and instructions.
 */
func enable_caches_arm94x_mpu
	mov	r0, #0x3f			@ base 0, 4 GiB, enabled
	stcopr	r0, PMSA_REGION7_DATA
	stcopr	r0, PMSA_REGION7_INSN
	mov	r0, #0x80			@ region 7
	stcopr	r0, PMSA_DATA_CACHEABLE
	stcopr	r0, PMSA_INSN_CACHEABLE
	stcopr	r0, PMSA_DATA_BUFFERABLE
	mov	r0, #0xc000			@ region 7: full access
	stcopr	r0, PMSA_INSN_ACCESS
	stcopr	r0, PMSA_DATA_ACCESS
	mov	r0, #0
	stcopr	r0, CP15DSB			@ drain the write buffer
	stcopr	r0, ICIALLU
	stcopr	r0, DCIALL
	ldcopr	r0, SCTLR
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_D)
	orr	r0, r0, #SCTLR_I
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, DCIALL
	mov	pc, lr
endfunc enable_caches_arm94x_mpu

/* enable_caches_arm74x_mpu: ARM740T, one unified cache. */
func enable_caches_arm74x_mpu
	mov	r0, #0x3f			@ base 0, 4 GiB, enabled
	stcopr	r0, PMSA_REGION7_DATA
	mov	r0, #0x80			@ region 7
	stcopr	r0, PMSA_DATA_CACHEABLE
	stcopr	r0, PMSA_DATA_BUFFERABLE
	mov	r0, #0xc000			@ region 7: full access
	stcopr	r0, PMSA_DATA_ACCESS
	mov	r0, #0
	stcopr	r0, ARM74X_CACHE_INVALIDATE
	ldcopr	r0, SCTLR
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, ARM74X_CACHE_INVALIDATE
	mov	pc, lr
endfunc enable_caches_arm74x_mpu

/*
 * build_section_page_table: the 16 KiB first-level table below the kernel
 * destination, 4096 flat 1 MiB sections with full access in domain 0. The
 * sections from window_start (the table address rounded down to 256 KiB)
 * up to window_end (256 MiB further) get section_flags; every other one is
 * uncached with bit 4 set (execute-never on ARMv7). Then the section that
 * holds this code and the one after it are made cacheable and executable,
 * wherever they lie, so that the code keeps running once the MMU is on.
 *   in:       r4 = kernel destination, r6 = section_flags, lr = return
 *   out:      r3 = table address
 *   keeps:    r4-r8, r10, r11, sp
 *   destroys: r0-r2, r9, r12
 */
func build_section_page_table
	table		.req r3
	window_start	.req r9
	window_end	.req r12
	sub	table, r4, #PAGE_DIRECTORY_SIZE
	mov	table, table, lsr #14
	mov	table, table, lsl #14
	mov	window_start, table, lsr #18
	mov	window_start, window_start, lsl #18
	add	window_end, window_start, #CACHE_WINDOW_SIZE
	mov	r0, table			@ entry pointer
	add	r2, table, #PAGE_DIRECTORY_SIZE
	mov	r1, #SECTION_AP_FULL		@ r1 = descriptor of section 0
	orr	r1, r1, #(SECTION_BIT4 | SECTION_TYPE)
1:	cmp	r1, window_start		@ window_start <= d <= window_end
	cmphs	window_end, r1
	bic	r1, r1, #(SECTION_B | SECTION_C | SECTION_BIT4)
	orrhs	r1, r1, r6
	orrlo	r1, r1, #SECTION_BIT4
	str	r1, [r0], #4
	add	r1, r1, #(1 << SECTION_SHIFT)
	teq	r0, r2
	bne	1b

	mov	r0, pc
	mov	r0, r0, lsr #SECTION_SHIFT	@ the running section
	orr	r1, r6, #SECTION_B
	orr	r1, r1, #SECTION_AP_FULL
	orr	r1, r1, r0, lsl #SECTION_SHIFT
	add	r2, table, r0, lsl #2
	str	r1, [r2]
	add	r1, r1, #(1 << SECTION_SHIFT)
	str	r1, [r2, #4]
	mov	pc, lr
	.unreq	table
	.unreq	window_start
	.unreq	window_end
endfunc build_section_page_table

/*
 * enable_mmu_common: MMU, cache and write buffer on over the flat table,
 * all sixteen domains manager. The control write lies at a multiple of
 * 32 bytes (no-ops in front of it), so that the instructions up to the
 * return come from one cache line, and the return waits for the value
 * read back, so that the new setting is in force when it is taken.
 *   in:       r0 = control value, r3 = table address, lr = return
 *   destroys: r0, r1
 */
func enable_mmu_common
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r3, TTBR0
	mvn	r1, #(DACR_ALL_MANAGER ^ 0xffffffff)
	stcopr	r1, DACR
	.balignl 32, 0xe1a00000			@ mov r0, r0
	stcopr	r0, SCTLR
	ldcopr	r0, SCTLR
	sub	pc, lr, r0, lsr #32		@ lr + 0, once r0 has been read
endfunc enable_mmu_common

/* ------------------------------------------------------------------------
 * The dispatcher, the table, switching off and cleaning. From here to the
 * end of the hand-over entry nothing else may lie.
 */
	.section .text.cache, "ax"

/*
 * run_processor_cache_op: runs the slot at offset r3 of the first row of
 * processor_cache_table that matches MIDR. The slot is a single
 * instruction (a branch to a family routine, or a return), so the routine
 * returns straight to the entry point's caller through lr. The search needs
 * no end test: the last row matches every processor.
 *   in:       r3 = slot offset; r0, r4-r8, r10, r11, lr as the entry point
 *             received or set them
 *   out:      r9 = MIDR, for the routine
 *   destroys: r1, r2, r12
 */
func run_processor_cache_op
	ldcopr	r9, MIDR
	adr	r12, processor_cache_table
1:	ldmia	r12, {r1, r2}			@ id_value, id_mask
	eor	r1, r1, r9
	tst	r1, r2
	addeq	pc, r12, r3			@ run the slot
	add	r12, r12, #CACHE_ROW_SIZE
	b	1b
endfunc run_processor_cache_op

	/* A slot: a relative branch to a routine, or "return" at once. */
	.macro cache_slot routine
	.ifc \routine, return
	mov	pc, lr
	.else
	b	\routine
	.endif
	.endm

	.macro cache_row id_value, id_mask, enable, disable, flush
	.word	\id_value, \id_mask
	cache_slot \enable
	cache_slot \disable
	cache_slot \flush
	.endm

/*
 * processor_cache_table: {id_value, id_mask, enable_slot, disable_slot,
 * flush_slot}; a row matches when ((MIDR ^ id_value) & id_mask) == 0, and
 * the first match wins. MIDR fields: implementer 31:24, variant 23:20,
 * architecture 19:16, part 15:4, revision 3:0.
 */
	.p2align 2
	.globl processor_cache_table
	.type processor_cache_table, %object
processor_cache_table:
	/* 0: ARM, MIDR bits 15:12 = 0: ARM6 and older. */
	cache_row 0x41000000, 0xff00f000, return, return, return
	/* 1: ARM7 with the older ID format. */
	cache_row 0x41007000, 0xfff8fe00, return, return, return
	/* 2: ARM720T. */
	cache_row 0x41807200, 0xffffff00, enable_caches_armv4_mmu, disable_caches_armv4_mmu, return
	/* 3: ARM740T. */
	cache_row 0x41007400, 0xff00ff00, enable_caches_arm74x_mpu, disable_caches_arm74x_mpu, flush_caches_arm74x
	/* 4: ARM940T, ARM946E-S. */
	cache_row 0x41009400, 0xff00ff00, enable_caches_arm94x_mpu, disable_caches_arm94x_mpu, flush_caches_arm94x_mpu
	/* 5: ARM926EJ-S, ahead of the architecture rows. */
	cache_row 0x41069260, 0xff0ffff0, enable_caches_armv4_mmu, disable_caches_armv4_mmu, flush_caches_armv5tej
	/* 6: any ARM7 (MIDR bits 15:12 = 7). */
	cache_row 0x00007000, 0x0000f000, return, return, return
	/* 7: SA-110. */
	cache_row 0x4401a100, 0xffffffe0, enable_caches_armv4_mmu, disable_caches_armv4_mmu, flush_caches_armv4_wb
	/* 8: SA-1100, SA-1110. */
	cache_row 0x6901b110, 0xfffffff0, enable_caches_armv4_mmu, disable_caches_armv4_mmu, flush_caches_armv4_wb
	/* 9: Marvell, architecture 5, part 0x69x. */
	cache_row 0x56056900, 0xffffff00, enable_caches_armv4_mmu, disable_caches_armv4_mmu, flush_caches_armv4_wb
	/* 10: Marvell, variant 1, architecture 5, part 0x8xx. */
	cache_row 0x56158000, 0xfffff000, enable_caches_armv4_mmu, disable_caches_armv4_mmu, flush_caches_armv5tej
	/* 11: other Marvell architecture-5 parts. */
	cache_row 0x56050000, 0xff0f0000, enable_caches_armv4_mmu, disable_caches_armv4_mmu, flush_caches_armv5tej
	/* 12: Faraday FA526. */
	cache_row 0x66015261, 0xff01fff1, enable_caches_fa526, disable_caches_armv4_mmu, flush_caches_fa526
	/* 13: architecture 2: ARMv4T. */
	cache_row 0x00020000, 0x000f0000, enable_caches_armv4_mmu, disable_caches_armv4_mmu, flush_caches_armv4_wb
	/* 14: architecture 5: ARMv5TE. */
	cache_row 0x00050000, 0x000f0000, enable_caches_armv4_mmu, disable_caches_armv4_mmu, flush_caches_armv4_wb
	/* 15: architecture 6: ARMv5TEJ. */
	cache_row 0x00060000, 0x000f0000, enable_caches_armv4_mmu, disable_caches_armv4_mmu, flush_caches_armv5tej
	/* 16: architecture 7 (ARMv6) with MIDR bits 15:12 = 0xb: ARM11. */
	cache_row 0x0007b000, 0x000ff000, enable_caches_armv6, disable_caches_armv4_mmu, flush_caches_armv6
	/* 17: the CPUID scheme: ARMv7 and later, and ARMv6 cores using it. */
	cache_row 0x000f0000, 0x000f0000, enable_caches_armv7, disable_caches_armv7, flush_caches_armv7
	/* 18: every other processor: MMU and caches stay off. */
	cache_row 0x00000000, 0x00000000, return, return, return
	.size processor_cache_table, . - processor_cache_table

/*
 * disable_caches: MMU and data cache off; the instruction cache stays as
 * it is. The boot path cleans the data cache over the kernel before.
 *   keeps:    r4-r8, r10, r11, sp, lr
 *   destroys: r0-r3, r9, r12
 */
func disable_caches
	mov	r3, #CACHE_ROW_DISABLE_SLOT
	b	run_processor_cache_op
endfunc disable_caches

/*
 * The disable routines. Entered from a table slot with lr = the return
 * address of disable_caches' caller; they use only r0. The control
 * register is changed first; its I bit is never touched.
 */

/* disable_caches_armv7: then TLBs and branch predictors invalidated. */
func disable_caches_armv7
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, TLBIALL
	stcopr	r0, BPIALL
	stcopr	r0, CP15DSB
	stcopr	r0, CP15ISB
	mov	pc, lr
endfunc disable_caches_armv7

/* disable_caches_armv4_mmu: then both caches and the TLBs invalidated. */
func disable_caches_armv4_mmu
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, IDCIALL
	stcopr	r0, TLBIALL
	mov	pc, lr
endfunc disable_caches_armv4_mmu

/* disable_caches_arm94x_mpu: then write buffer drained, caches invalidated. */
func disable_caches_arm94x_mpu
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, CP15DSB			@ drain the write buffer
	stcopr	r0, DCIALL
	stcopr	r0, ICIALLU
	mov	pc, lr
endfunc disable_caches_arm94x_mpu

/* disable_caches_arm74x_mpu: then the unified cache invalidated. */
func disable_caches_arm74x_mpu
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	stcopr	r0, SCTLR
	mov	r0, #0
	stcopr	r0, ARM74X_CACHE_INVALIDATE
	mov	pc, lr
endfunc disable_caches_arm74x_mpu

/*
 * flush_caches_range: data cache cleaned to memory over [start, end) (or
 * as a whole, where the family can only do that) and the instruction cache
 * invalidated. With caches_off_flag set only the instruction-cache work.
 *   in:       r0 = start, r1 = end (exclusive), r4 bit 0 = caches_off_flag
 *   keeps:    r4-r8, sp, lr
 *   destroys: r0-r3, r9-r12
 */
func flush_caches_range
	mov	r10, r1				@ r1 is a table word in the search
	mov	r3, #CACHE_ROW_FLUSH_SLOT
	b	run_processor_cache_op
endfunc flush_caches_range

/*
 * The flush routines. Entered from a table slot with lr = the return
 * address of flush_caches_range's caller, r0 = start, r10 = end,
 * r9 = MIDR, r4 bit 0 = caches_off_flag. Only flush_caches_armv7 looks
 * at the range; the others work on the whole cache.
 */

/*
 * flush_caches_armv7: the whole data cache where the processor offers
 * that (ID_MMFR1 bits 19:16), else every line that holds a byte of
 * [start, end), lowest first; the loop ends on the last line itself, so a
 * range reaching the top of the address space ends too.
 */
func flush_caches_armv7
	line		.req r2
	last_line	.req r3
	ldcopr	r1, SCTLR
	tst	r1, #SCTLR_CP15BEN
	bne	1f
	orr	r1, r1, #SCTLR_CP15BEN		@ the barriers below are CP15 ones
	stcopr	r1, SCTLR
	mov	r1, #0
	stcopr	r1, CP15ISB
1:	tst	r4, #CACHES_OFF_FLAG
	bne	3f
	ldcopr	r1, ID_MMFR1
	tst	r1, #ID_MMFR1_L1_WHOLE_MASK
	beq	2f
	mov	r1, #0
	stcopr	r1, DCCIALL
	b	3f
2:	ldcopr	r1, CTR
	mov	r1, r1, lsr #CTR_V7_DMINLINE_SHIFT
	and	r1, r1, #0xf
	mov	line, #4
	mov	line, line, lsl r1		@ smallest D-cache line in bytes
	sub	r1, line, #1
	bic	r0, r0, r1			@ the line holding start
	sub	last_line, r10, #1
	bic	last_line, last_line, r1	@ the line holding end - 1
	cmp	r0, last_line
	bhi	3f
21:	stcopr	r0, DCCIMVAC
	cmp	r0, last_line
	add	r0, r0, line
	blo	21b
3:	mov	r1, #0
	stcopr	r1, CP15DSB
	stcopr	r1, ICIALLU
	stcopr	r1, CP15DSB
	stcopr	r1, CP15ISB
	mov	pc, lr
	.unreq	line
	.unreq	last_line
endfunc flush_caches_armv7

/* flush_caches_armv6: the whole data cache, the I-cache, the unified level. */
func flush_caches_armv6
	mov	r0, #0
	tst	r4, #CACHES_OFF_FLAG
	bne	1f
	stcopr	r0, DCCIALL
	stcopr	r0, ICIALLU
	stcopr	r0, UCCIALL
	stcopr	r0, CP15DSB			@ drain the write buffer
	mov	pc, lr
1:	stcopr	r0, ICIALLU
	stcopr	r0, CP15DSB
	mov	pc, lr
endfunc flush_caches_armv6

/*
 * flush_caches_armv5tej: test, clean and invalidate until the processor
 * reports the whole data cache clean (Z set).
 */
func flush_caches_armv5tej
	tst	r4, #CACHES_OFF_FLAG
	movne	pc, lr
1:	ldcopr	APSR_nzcv, DC_TEST_CLEAN_INV
	bne	1b
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, CP15DSB			@ drain the write buffer
	mov	pc, lr
endfunc flush_caches_armv5tej

/*
 * flush_caches_armv4_wb: write-back caches without a clean operation are
 * cleaned by reading enough other memory to evict every line: one word
 * per line, from this code (which is mapped and cacheable) upwards, over
 * twice the data-cache size that the cache type register gives. A
 * processor without that register answers with MIDR; then 64 KiB are
 * read in 32-byte lines.
 */
func flush_caches_armv4_wb
	span		.req r2
	line		.req r3
	tst	r4, #CACHES_OFF_FLAG
	movne	pc, lr
	ldcopr	r1, CTR
	mov	span, #0x10000
	mov	line, #32
	teq	r1, r9				@ r9 = MIDR
	beq	1f
	mov	r12, r1, lsr #CTR_V4_DSIZE_SHIFT
	and	r12, r12, #CTR_V4_DSIZE_MASK
	mov	span, #1024
	mov	span, span, lsl r12
	tst	r1, #CTR_V4_DM_BIT
	addne	span, span, span, lsr #1	@ times 1.5
	mov	r12, r1, lsr #CTR_V4_DLEN_SHIFT
	and	r12, r12, #CTR_V4_DLEN_MASK
	mov	line, #8
	mov	line, line, lsl r12
1:	mov	r1, pc
	bic	r1, r1, #63
2:	ldr	r12, [r1], line
	subs	span, span, line
	bhi	2b
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, DCIALL
	stcopr	r0, CP15DSB			@ drain the write buffer
	mov	pc, lr
	.unreq	span
	.unreq	line
endfunc flush_caches_armv4_wb

/* flush_caches_fa526: one clean and invalidate of the whole data cache. */
func flush_caches_fa526
	tst	r4, #CACHES_OFF_FLAG
	movne	pc, lr
	mov	r0, #0
	stcopr	r0, DCCIALL
	stcopr	r0, ICIALLU
	stcopr	r0, CP15DSB			@ drain the write buffer
	mov	pc, lr
endfunc flush_caches_fa526

/*
 * flush_caches_arm94x_mpu: clean and invalidate every data-cache line by
 * index: segments 7 down to 0, in each the indices 63 down to 0.
 */
func flush_caches_arm94x_mpu
	tst	r4, #CACHES_OFF_FLAG
	movne	pc, lr
	mov	r1, #(7 << 5)			@ segment
1:	orr	r2, r1, #(63 << 26)		@ index
2:	stcopr	r2, DCCI_INDEX
	subs	r2, r2, #(1 << 26)
	bcs	2b
	subs	r1, r1, #(1 << 5)
	bcs	1b
	mov	r0, #0
	stcopr	r0, ICIALLU
	stcopr	r0, CP15DSB			@ drain the write buffer
	mov	pc, lr
endfunc flush_caches_arm94x_mpu

/* flush_caches_arm74x: the unified cache is write-through: invalidate it. */
func flush_caches_arm74x
	tst	r4, #CACHES_OFF_FLAG
	movne	pc, lr
	mov	r0, #0
	stcopr	r0, ARM74X_CACHE_INVALIDATE
	mov	pc, lr
endfunc flush_caches_arm74x

	/*
	 * The kernel entry code follows at the next multiple of 32 bytes; the
	 * gap is filled here with no-ops, so the stretch has no hole.
	 */
	.balignl 32, 0xe1a00000			@ mov r0, r0
	.globl	cache_code_end
cache_code_end:

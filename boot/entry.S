/*
 * The bare boot path, from the first instruction after the image's start
 * code to the kernel entry.
 *
 * A bootloader branches here (through image_start_code) with r1 = machine
 * type, r2 = tag list or devicetree, in any mode, MMU off. The code settles
 * the mode, guesses the start of RAM, decides when the caches go on, moves
 * the image above the decompressed kernel when the two would collide, fixes
 * up the GOT, clears the BSS, has the payload decompressed and enters the
 * kernel with r0 = 0, r1 = machine type, r2 = the r2 it was given.
 *
 * Register roles from the mode switch on (they are also the contract of
 * fixup_and_decompress, which uefi_handover_entry joins):
 *   r4  kernel destination; bit 0 set while the caches are still to be
 *       switched on after the BSS clearing
 *   r7  machine type
 *   r8  devicetree or tag-list address
 *   sp  top of boot_stack (the start of boot_heap)
 *   SPSR of the current mode: the processor status at entry
 *
 * Nothing here uses a global variable before the GOT fix-up; every address
 * is computed from the program counter and link_position_record.
 */
#include "boot_layout.h"
#include "asm_macros.h"

	.syntax unified
	.arm
	.section .text.entry, "ax"

/* Word offsets in link_position_record. */
	.equ	LPR_STACK_TOP, 20
	.equ	LPR_DATA_END, 24
	.equ	LPR_CACHE_WINDOW_END, 28
	.equ	LPR_SIZE_WORD, 32

	kdest		.req r4
	mtype		.req r7
	dtb		.req r8

/*
 * bare_boot_entry: never returns.
 *   in:  r1 machine type, r2 tag list / devicetree, any mode, MMU off
 */
func bare_boot_entry, 5
	/*
	 * The entry CPSR is kept in r6 and the devicetree address in r2 until
	 * SVC mode is reached: r8-r12 are banked in FIQ mode, and
	 * install_hyp_stub keeps every register but r4 and r7.
	 */
	mrs	r6, cpsr
	bl	install_hyp_stub		@ changes only r4 (and r7 in HYP mode)
	mov	mtype, r1

	/* From user mode, ask the debug monitor for supervisor mode. */
	tst	r6, #3
	bne	1f
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	#SEMIHOSTING_SVC_IMMEDIATE
1:
	/*
	 * Into SVC mode with IRQ and FIQ masked. From any mode but HYP a
	 * write of the control byte does it; HYP mode is left only by an
	 * exception return, which also masks asynchronous aborts.
	 */
	mrs	r0, cpsr
	and	r1, r0, #PSR_MODE_MASK
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #PSR_SVC_CONTROL
	teq	r1, #PSR_MODE_HYP
	beq	leave_hyp_mode
	msr	cpsr_c, r0
	b	in_svc_mode
leave_hyp_mode:
	.arch	armv7-a
	.arch_extension virt
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0			@ SPSR_hyp
	adr	r1, in_svc_mode
	msr	elr_hyp, r1
	eret
	.arch	armv4
in_svc_mode:
	mov	dtb, r2

	/* The entry status word, kept for the kernel entry. */
	msr	spsr_cxsf, r6

	/* Memory start and kernel destination. */
	mov	r0, pc
	and	r0, r0, #MEMORY_START_GUESS_MASK
	adr	r3, link_position_record
	ldr	r2, [r3, #LPR_STACK_TOP]
	add	sp, r3, r2
	mov	r1, dtb
	bl	probe_memory_start		@ r0 = memory start
	add	kdest, r0, #KERNEL_LOAD_OFFSET

	/*
	 * Early cache decision: a destination above this code but inside the
	 * window behind the BSS could be overwritten by the page directory
	 * or the relocation; the caches then wait until the BSS is cleared.
	 */
cache_decision:
	adr	r0, cache_decision
	adr	r3, link_position_record
	ldr	r1, [r3, #LPR_CACHE_WINDOW_END]
	add	r1, r3, r1
	cmp	r0, kdest
	bhs	2f
	cmp	kdest, r1
	orrlo	kdest, kdest, #1		@ caches_off_flag: switch on later
	blo	restart_after_relocation
2:	bl	enable_caches
endfunc bare_boot_entry

/*
 * restart_after_relocation: the relocated copy resumes here.
 *   in:  r4 destination (+ flag), r7, r8, SPSR as above
 */
	.p2align 5
func restart_after_relocation
	adr	r3, link_position_record
	ldr	r2, [r3, #LPR_STACK_TOP]
	add	sp, r3, r2
	ldr	r6, [r3, #LPR_DATA_END]
	add	r6, r3, r6			@ r6 = end of .data
	ldr	r2, [r3, #LPR_SIZE_WORD]
	add	r2, r3, r2
	ldrb	r9, [r2]			@ the size word need not be aligned
	ldrb	r10, [r2, #1]
	orr	r9, r9, r10, lsl #8
	ldrb	r10, [r2, #2]
	orr	r9, r9, r10, lsl #16
	ldrb	r10, [r2, #3]
	orr	r9, r9, r10, lsl #24		@ r9 = decompressed size

	/* A destination far enough above the heap never reaches this code. */
	add	r10, sp, #(BOOT_HEAP_SIZE + RELOCATION_MARGIN)
	cmp	kdest, r10
	bhs	fixup_and_decompress
	/* Nor does a kernel that ends at or below the code still to run. */
	add	r10, kdest, r9
	adr	r11, fixup_and_decompress
	cmp	r10, r11
	bls	fixup_and_decompress

	/*
	 * Move the image from S (this routine, rounded down to 32 bytes) up to
	 * the end of .data to T, above the kernel's end. Top-down copy, since
	 * T lies above S and the two may overlap.
	 */
	add	r10, r10, #RELOCATION_PAD
	bic	r10, r10, #0xff			@ r10 = T
	adr	r11, restart_after_relocation
	bic	r11, r11, #31			@ r11 = S
	sub	r6, r6, r11
	add	r6, r6, #31
	bic	r6, r6, #31			@ r6 = N

	/*
	 * Entered in HYP mode: the HYP vectors move to the copy's stub table
	 * before the copy is made. No HYP exception is taken until the copy
	 * is in place, and the copy's table lies at the same offset from a
	 * 32-byte boundary as the original's.
	 */
	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bne	4f
	adr	r0, stub_hyp_vector_table_ref
	ldr	r1, [r0]
	add	r0, r0, r1			@ the original's stub table
	sub	r1, r10, r11
	add	r0, r0, r1			@ T + (stub table - S)
	bl	hvc_set_vector_base		@ keeps r4-r11
4:
	add	r0, r11, r6			@ source end
	add	r1, r10, r6			@ target end
3:	ldmdb	r0!, {r2, r3, r5, r6, r9, r10, r12, lr}
	stmdb	r1!, {r2, r3, r5, r6, r9, r10, r12, lr}
	cmp	r0, r11
	bhi	3b
	sub	r6, r1, r0			@ r6 = T - S, kept by the flush
	mov	r0, r1				@ T
	add	r1, sp, r6			@ the copy's stack top
	bl	flush_caches_range
	adr	r0, restart_after_relocation
	add	pc, r0, r6

stub_hyp_vector_table_ref:
	.word	stub_hyp_vector_table - stub_hyp_vector_table_ref
endfunc restart_after_relocation

/*
 * fixup_and_decompress: the common tail of the bare and the firmware path.
 *   in:  r4, r7, r8, sp and SPSR as described at the top of this file
 */
func fixup_and_decompress
	adr	r0, link_position_record
	ldmia	r0, {r1, r2, r3, r5, r6}
	subs	r0, r0, r1			@ r0 = load delta
	add	r2, r2, r0			@ BSS start
	add	r3, r3, r0			@ BSS end
	add	r5, r5, r0			@ GOT start
	add	r6, r6, r0			@ GOT end
	beq	2f
1:	ldr	r1, [r5]
	add	r1, r1, r0
	str	r1, [r5], #4
	cmp	r5, r6
	blo	1b
2:	mov	r0, #0
	mov	r1, #0
	mov	r5, #0
	mov	r6, #0
3:	stmia	r2!, {r0, r1, r5, r6}
	cmp	r2, r3
	blo	3b

	tst	kdest, #1
	beq	4f
	bic	kdest, kdest, #1
	bl	enable_caches
4:
	mov	r0, kdest
	mov	r1, sp
	add	r2, sp, #BOOT_HEAP_SIZE
	mov	r3, mtype
	bl	run_decompression

	adr	r3, link_position_record
	ldr	r2, [r3, #LPR_SIZE_WORD]
	add	r2, r3, r2
	ldrb	r1, [r2]
	ldrb	r0, [r2, #1]
	orr	r1, r1, r0, lsl #8
	ldrb	r0, [r2, #2]
	orr	r1, r1, r0, lsl #16
	ldrb	r0, [r2, #3]
	orr	r1, r1, r0, lsl #24
	mov	r0, kdest
	add	r1, r1, kdest
	bl	flush_caches_range
	/*
	 * MMU and data cache off, then the kernel: that code runs uncached, so
	 * it lies in the stretch the hand-over cleans (kernel_entry.S).
	 */
	b	switch_caches_off_and_enter_kernel
endfunc fixup_and_decompress

/*
 * link_position_record: link addresses of the boundaries the fix-up needs,
 * then distances from the record itself to run-time places (the distance
 * plus the record's run-time address gives the place, with no GOT).
 */
	.p2align 2
	.globl link_position_record
	.type link_position_record, %object
link_position_record:
	.word	link_position_record
	.word	__bss_start
	.word	__bss_end
	.word	__got_start
	.word	__got_end
	.word	__stack_top - link_position_record
	.word	__data_end - link_position_record
	.word	__bss_end + EARLY_CACHE_WINDOW - link_position_record
	.word	decompressed_size_word - link_position_record
	.size link_position_record, . - link_position_record

/*
 * The hand-over entry: the UEFI stub, done with the firmware's boot
 * services, passes control to the bare path here.
 *
 * The stub has chosen the kernel's place and built the devicetree; this
 * entry puts the processor into a state the bare path can work in, records
 * how the kernel is to be entered and joins fixup_and_decompress. It skips
 * the memory-start probe, the cache decision by address and the relocation
 * test. By the state it finds:
 *
 *   HYP, HYP MMU on   stays in HYP over the firmware's mapping; HSCTLR.TE
 *                     cleared, HSCTLR.CP15BEN set, HVBAR =
 *                     kernel_entry_hyp_vectors, caches as the firmware set
 *                     them
 *   HYP, HYP MMU off  installs the HYP stub and drops to SVC (A, I, F
 *                     masked); entry_mode_record = 0x1a; caches off flag
 *   SVC, MMU on       the firmware's mapping and caches
 *   SVC, MMU off      caches off flag: the image's own mapping after the
 *                     BSS clearing
 *
 * Before it changes any of that it cleans the caches over the code that
 * may run with the MMU off: from run_processor_cache_op to the end of this
 * entry, a stretch the linker script keeps in one piece.
 */
#include "boot_layout.h"
#include "asm_macros.h"
#include "cache.h"
#include "cp15.h"

	.equ	HSCTLR_TE, (1 << 30)		/* HYP exceptions taken in Thumb state */

	.syntax unified
	.arm
	.section .text.handover, "ax"

	kdest		.req r4
	dtb_size	.req r5
	mtype		.req r7
	dtb		.req r8

/*
 * uefi_handover_entry: never returns.
 *   in:  r0 = kernel destination (a 2 MiB-aligned base + 0x8000)
 *        r1 = devicetree, r2 = its size in bytes
 *        SVC or HYP mode, MMU on (identity mapping) or off
 *   out: to fixup_and_decompress with r4 = destination (+ caches off
 *        flag), r7 = 0xffffffff, r8 = devicetree, sp = top of boot_stack,
 *        SPSR of the current mode = entry_mode_record
 * The arguments live in r4, r5 and r8, which the cache routines keep.
 */
func uefi_handover_entry
	mov	kdest, r0
	mov	dtb, r1
	mov	dtb_size, r2

	/*
	 * In HYP mode the cache routines' CP15 barrier operations are allowed
	 * by HSCTLR.CP15BEN, which the firmware may have left clear (its reset
	 * value is unknown): set it before the first of them.
	 */
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bne	1f
	.arch	armv7-a
	ldcopr	r0, HSCTLR
	orr	r0, r0, #SCTLR_CP15BEN
	stcopr	r0, HSCTLR
	isb
	.arch	armv4
1:

	adr	r3, handover_distances
	ldmia	r3, {r0, r1}
	add	r0, r3, r0			@ run_processor_cache_op
	add	r1, r3, r1			@ end of this entry
	bl	flush_caches_range

	mrs	r0, cpsr
	msr	spsr_cxsf, r0			@ entry_mode_record
	and	r1, r0, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_HYP
	bne	svc_mode_at_handover

	.arch	armv7-a
	.arch_extension virt
	ldcopr	r1, HSCTLR
	tst	r1, #SCTLR_M
	beq	hyp_mmu_off_at_handover

	/* HYP with its MMU on: the kernel is entered through an HVC in HYP
	 * mode, taken in A32 state at kernel_entry_hyp_vectors + 0x08. */
	bic	r1, r1, #HSCTLR_TE
	stcopr	r1, HSCTLR
	adr	r3, handover_distances
	ldr	r0, [r3, #8]
	add	r0, r3, r0			@ kernel_entry_hyp_vectors
	stcopr	r0, HVBAR
	isb
	b	clean_devicetree

	/* HYP with its MMU off: to SVC mode, as the bare entry goes. */
hyp_mmu_off_at_handover:
	mov	r6, kdest
	bl	install_hyp_stub		@ changes only r4 and r7
	mov	kdest, r6
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #PSR_SVC_CONTROL
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0			@ SPSR_hyp
	adr	r1, dropped_from_hyp
	msr	elr_hyp, r1
	eret
	.arch	armv4
dropped_from_hyp:
	mov	r0, #PSR_MODE_HYP
	msr	spsr_cxsf, r0			@ entry_mode_record: HYP alone
	orr	kdest, kdest, #CACHES_OFF_FLAG
	b	clean_devicetree

svc_mode_at_handover:
	ldcopr	r1, SCTLR
	tst	r1, #SCTLR_M
	orreq	kdest, kdest, #CACHES_OFF_FLAG

	/* With the caches off this does only the instruction-cache work. */
clean_devicetree:
	mov	r0, dtb
	add	r1, dtb, dtb_size
	bl	flush_caches_range

	adr	r3, handover_distances
	ldr	r0, [r3, #12]
	add	sp, r3, r0			@ top of boot_stack
	mov	mtype, #MACHINE_TYPE_FIRMWARE
	b	fixup_and_decompress

/* Distances from here, fixed at link time: no GOT on this path yet. */
	.p2align 2
handover_distances:
	.word	run_processor_cache_op - handover_distances
	.word	handover_end - handover_distances
	.word	kernel_entry_hyp_vectors - handover_distances
	.word	__stack_top - handover_distances
handover_end:
endfunc uefi_handover_entry

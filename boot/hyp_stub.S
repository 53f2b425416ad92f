/*
 * HYP-mode stub.
 *
 * An image entered in HYP mode does its work in SVC mode and enters the
 * kernel in HYP mode again. install_hyp_stub puts HYP mode into a neutral
 * state (no traps, HYP MMU and caches off) and points HVBAR at
 * stub_hyp_vector_table; from SVC mode the boot path then reaches back into
 * HYP mode with HVC, and hyp_stub_hvc_handler carries out the call in r0:
 *
 *   r0 = 0  HYP_CALL_SET_VECTOR_BASE: HVBAR = r1, returns r0 = 0
 *   r0 = 1  HYP_CALL_JUMP: continues at r1 in HYP mode (bit 0: Thumb)
 *   other   returns r0 = HYP_CALL_BAD_RESULT (0x0badca11)
 *
 * The HVC instruction's immediate is always 0 and is not looked at.
 * Everything here is position-independent (the vector table holds relative
 * branches, so a relocated copy works in place) and uses no stack. Only
 * install_hyp_stub's mode test runs on processors without the
 * virtualization extensions; the rest is reached only in HYP mode or from
 * code that HYP mode entered.
 */
#include "boot_layout.h"
#include "asm_macros.h"
#include "cp15.h"

	.equ	HYP_CALL_SET_VECTOR_BASE, 0
	.equ	HYP_CALL_JUMP, 1
	.equ	HYP_CALL_BAD_RESULT, 0x0badca11

	.equ	HDCR_HPMN_MASK, 0x1f			/* counters left to SVC mode */
	.equ	SCTLR_ITD, (1 << 7)			/* IT instruction disable */
	.equ	SCTLR_SED, (1 << 8)			/* SETEND instruction disable */
	.equ	SCTLR_WXN, (1 << 19)			/* writable means never-execute */
	.equ	SCTLR_UWXN, (1 << 20)			/* ... for user-writable memory */
	.equ	ID_PFR1_GIC_MASK, 0xf0000000		/* GIC system-register interface */
	.equ	ICC_HSRE_SRE, (1 << 0)
	.equ	ICC_HSRE_ENABLE, (1 << 3)

	.syntax unified
	.arm
	.section .text.hyp_stub, "ax"

/*
 * install_hyp_stub: neutral HYP state, HVBAR = stub_hyp_vector_table.
 *   in:    nothing; acts only when the CPSR's mode field is HYP (0x1a)
 *   out:   r4 = the CPSR's mode field
 *   keeps: every register but r4 and (in HYP mode) r7; the condition flags
 *          are not kept
 * bare_boot_entry calls this before it has saved the bootloader's r1 and
 * r2, with the entry CPSR in r6: r7 is the only scratch register.
 * The writes are made in this order; the caller's mode switch (an
 * exception return) completes them, so no barrier is needed but the one
 * that makes ICC_HSRE readable back.
 */
func install_hyp_stub
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	teq	r4, #PSR_MODE_HYP
	movne	pc, lr

	.arch	armv7-a
	.arch_extension virt
	adr	r7, stub_hyp_vector_table
	stcopr	r7, HVBAR

	/* No traps and no virtualization for SVC mode and below. */
	mov	r7, #0
	stcopr	r7, HCR
	stcopr	r7, HCPTR
	stcopr	r7, HSTR
	/* HYP MMU, alignment check and caches off; A32, little-endian. */
	stcopr	r7, HSCTLR

	/* The performance counters reserved for HYP mode stay as they are. */
	ldcopr	r7, HDCR
	and	r7, r7, #HDCR_HPMN_MASK
	stcopr	r7, HDCR

	/* SVC mode's barriers, IT, SETEND and execution of writable memory. */
	ldcopr	r7, SCTLR
	orr	r7, r7, #SCTLR_CP15BEN
	bic	r7, r7, #(SCTLR_ITD | SCTLR_SED)
	bic	r7, r7, #(SCTLR_WXN | SCTLR_UWXN)
	stcopr	r7, SCTLR

	/* SVC mode reads the processor's own identification. */
	ldcopr	r7, MIDR
	stcopr	r7, VPIDR
	ldcopr	r7, MPIDR
	stcopr	r7, VMPIDR

	/* GIC system-register interface: enable it, and quiesce the virtual
	 * interface once the enable is seen to have taken. */
	ldcopr	r7, ID_PFR1
	tst	r7, #ID_PFR1_GIC_MASK
	beq	1f
	ldcopr	r7, ICC_HSRE
	orr	r7, r7, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
	stcopr	r7, ICC_HSRE
	isb
	ldcopr	r7, ICC_HSRE
	tst	r7, #ICC_HSRE_SRE
	beq	1f
	mov	r7, #0
	stcopr	r7, ICH_HCR
1:	mov	pc, lr
	.arch	armv4
endfunc install_hyp_stub

/*
 * hyp_stub_hvc_handler: reached through offset 0x14 of
 * stub_hyp_vector_table, in HYP mode, for an HVC issued in SVC mode.
 *   in:    r0 = call number, r1 = argument
 *   out:   r0 = result (calls 0 and other); call 1 does not return
 *   keeps: everything but r0 (and HVBAR for call 0); the exception return
 *          restores the caller's flags
 */
func hyp_stub_hvc_handler
	.arch	armv7-a
	.arch_extension virt
	cmp	r0, #HYP_CALL_SET_VECTOR_BASE
	beq	1f
	cmp	r0, #HYP_CALL_JUMP
	bxeq	r1				@ ELR_hyp and SPSR_hyp as the HVC set them
	movw	r0, #(HYP_CALL_BAD_RESULT & 0xffff)
	movt	r0, #(HYP_CALL_BAD_RESULT >> 16)
	eret
1:	stcopr	r1, HVBAR
	mov	r0, #0
	eret
	.arch	armv4
endfunc hyp_stub_hvc_handler

/*
 * hvc_set_vector_base: HVBAR = r0 (a multiple of 32).
 *   in:    r0 = new HYP vector base
 *   out:   r0 = 0
 *   keeps: r2-r12, sp; destroys r1
 * From SVC mode with the stub installed it returns. In HYP mode the HVC
 * is taken at offset 0x08 of the current table: the stub's spins there,
 * kernel_entry_hyp_vectors enters the kernel.
 */
func hvc_set_vector_base
	mov	r1, r0
	mov	r0, #HYP_CALL_SET_VECTOR_BASE
	.arch	armv7-a
	.arch_extension virt
	hvc	#0
	.arch	armv4
	mov	pc, lr
endfunc hvc_set_vector_base

/*
 * hvc_jump_in_hyp: continue at r0 in HYP mode (bit 0 of r0: Thumb state).
 *   in:    r0 = address
 *   out:   returns to the caller only if the code reached that way ends
 *          with an exception return
 *   keeps: r2-r12, sp; destroys r0, r1
 */
func hvc_jump_in_hyp
	mov	r1, r0
	mov	r0, #HYP_CALL_JUMP
	.arch	armv7-a
	.arch_extension virt
	hvc	#0
	.arch	armv4
	mov	pc, lr
endfunc hvc_jump_in_hyp

/*
 * stub_hyp_vector_table: only the HYP trap entry, where an HVC from SVC
 * mode arrives, does anything; every other exception spins in place.
 */
vector_base stub_hyp_vector_table
	b	.				@ 0x00 not used
	b	.				@ 0x04 undefined instruction
	b	.				@ 0x08 HVC in HYP mode
	b	.				@ 0x0c prefetch abort
	b	.				@ 0x10 data abort
	b	hyp_stub_hvc_handler		@ 0x14 HYP trap: HVC from SVC
	b	.				@ 0x18 IRQ
	b	.				@ 0x1c FIQ
	.size stub_hyp_vector_table, . - stub_hyp_vector_table

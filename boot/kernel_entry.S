/*
 * The kernel entry, shared by the bare and the firmware path.
 *
 * jump_to_kernel enters the kernel with r0 = 0, r1 = machine type (r7),
 * r2 = devicetree or tag list (r8) at the destination (r4), in the current
 * mode. In HYP mode the kernel is reached through kernel_entry_hyp_vectors:
 * an HVC from SVC mode arrives at its trap entry, an HVC in HYP mode (the
 * firmware path with the HYP MMU on) at its HVC entry, which first switches
 * the HYP MMU and data cache off.
 */
#include "boot_layout.h"
#include "asm_macros.h"
#include "cp15.h"

	.syntax unified
	.arm
	.section .text.kernel_entry, "ax"

vector_base kernel_entry_hyp_vectors
	b	.				@ 0x00 not used
	b	.				@ 0x04 undefined instruction
	b	jump_to_kernel_after_hyp_mmu_off @ 0x08 HVC in HYP mode
	b	.				@ 0x0c prefetch abort
	b	.				@ 0x10 data abort
	b	jump_to_kernel			@ 0x14 HYP trap: HVC from SVC
	b	.				@ 0x18 IRQ
	b	.				@ 0x1c FIQ
	.size kernel_entry_hyp_vectors, . - kernel_entry_hyp_vectors

/*
 * jump_to_kernel_after_hyp_mmu_off: clears HSCTLR.M and HSCTLR.C, then
 * enters the kernel. Runs only in HYP mode.
 */
func jump_to_kernel_after_hyp_mmu_off
	.arch	armv7-a
	ldcopr	r0, HSCTLR
	bic	r0, r0, #0x5			@ M, C
	stcopr	r0, HSCTLR
	isb
	.arch	armv4
	/* falls through */
endfunc jump_to_kernel_after_hyp_mmu_off

/*
 * jump_to_kernel: r4 = destination, r7 = machine type, r8 = devicetree.
 * Never returns.
 */
func jump_to_kernel
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
endfunc jump_to_kernel

/*
 * switch_caches_off_and_enter_kernel: the last steps of the boot path,
 * after the kernel has been cleaned to memory. Switches the MMU and data
 * cache off and enters the kernel: in SVC mode by jump_to_kernel, or in
 * HYP mode, when the entry mode record says so, by pointing the HYP vector
 * base at kernel_entry_hyp_vectors and issuing an HVC. With the MMU off the
 * instructions are fetched from memory, so they belong to the stretch that
 * the hand-over cleans before it changes the MMU state.
 *   in:  r4 destination, r7 machine type, r8 devicetree,
 *        SPSR = entry mode record
 * Never returns.
 */
func switch_caches_off_and_enter_kernel
	bl	disable_caches
	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bne	jump_to_kernel
	adr	r0, kernel_entry_hyp_vectors
	bl	hvc_set_vector_base
	/* Only reached on HYP-capable processors: the entry mode was HYP. */
	.arch	armv7-a
	.arch_extension virt
	hvc	#0
	.arch	armv4
1:	b	1b
endfunc switch_caches_off_and_enter_kernel

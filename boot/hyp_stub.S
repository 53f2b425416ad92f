/*
 * HYP-mode stub.
 *
 * install_hyp_stub: acts only in HYP mode; changes only r4 (left holding the
 * mode field) and, in HYP mode, r7.
 * hvc_set_vector_base: r0 = new HYP vector base (32-byte aligned); asks the
 * stub to install it and returns with r0 = 0.
 */
#include "boot_layout.h"
#include "asm_macros.h"

	.syntax unified
	.arm
	.section .text.hyp_stub, "ax"

func install_hyp_stub
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	mov	pc, lr
endfunc install_hyp_stub

func hvc_set_vector_base
	mov	r1, r0
	mov	r0, #0
	.arch	armv7-a
	.arch_extension virt
	hvc	#0
	.arch	armv4
	mov	pc, lr
endfunc hvc_set_vector_base

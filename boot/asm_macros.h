/*
 * Assembly helpers for the hand-written boot code.
 *
 * func/endfunc wrap a routine so that symbol maps, disassembly and the host
 * tests see its type and size. vector_base starts a vector table and makes
 * its 32-byte alignment part of the declaration, filling the gap with no-op
 * instructions so that code running into it does nothing.
 */
#ifndef TOVAK_ASM_MACROS_H
#define TOVAK_ASM_MACROS_H

#ifdef __ASSEMBLER__

	.macro func name, align=2
	.p2align \align
	.globl \name
	.type \name, %function
\name:
	.endm

	.macro endfunc name
	.size \name, . - \name
	.endm

	/* A32 no-op that every architecture version executes (mov r0, r0). */
	.macro nop_a32
	.word 0xe1a00000
	.endm

	.macro vector_base name
	.balignl 32, 0xe1a00000
	.globl \name
	.type \name, %function
\name:
	.endm

	/* dest = address of label, relative to the program counter. */
	.macro adr_far reg, label
	add \reg, pc, #((\label - . - 8) & 0xff000000)
	.endm

#endif
#endif

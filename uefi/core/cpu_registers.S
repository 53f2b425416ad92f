/*
 * The stub's register reads (include/uefi/cpu_registers.h). Each routine
 * follows the procedure call standard: no input, the value in r0, nothing
 * else changed.
 */
#include "cp15.h"
#include "asm_macros.h"

	.syntax unified
	.arm
	.section .text.cpu_registers, "ax"

func read_cpsr
	mrs	r0, cpsr
	bx	lr
endfunc read_cpsr

func read_sctlr
	ldcopr	r0, SCTLR
	bx	lr
endfunc read_sctlr

/* Undefined outside HYP mode: the caller checks the CPSR mode first. */
func read_hsctlr
	ldcopr	r0, HSCTLR
	bx	lr
endfunc read_hsctlr

func read_id_mmfr0
	ldcopr	r0, ID_MMFR0
	bx	lr
endfunc read_id_mmfr0

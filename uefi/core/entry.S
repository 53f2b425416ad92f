/*
 * The PE/COFF entry point. The image offers no UEFI boot yet: it answers
 * the firmware with EFI_LOAD_ERROR, so the firmware goes on to its next
 * boot option.
 */
#include "asm_macros.h"

	.syntax unified
	.arm
	.section .text.uefi_entry, "ax"

	.equ	EFI_LOAD_ERROR, 0x80000001

func uefi_image_entry
	mov	r0, #0x80000000
	orr	r0, r0, #(EFI_LOAD_ERROR & 0xff)
	.arch	armv4t
	bx	lr
	.arch	armv4
endfunc uefi_image_entry

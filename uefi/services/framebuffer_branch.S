/*
 * create_framebuffer_info_table_branch: the first instruction of the UEFI
 * stub's code, directly in front of uefi_image_entry (boot/image.ld puts
 * it there). It only passes the call on to create_framebuffer_info_table:
 * arguments, result and return address are those of the callee.
 */
#include "asm_macros.h"

	.syntax unified
	.arm
	.section .text.framebuffer_branch, "ax"

func create_framebuffer_info_table_branch
	b	create_framebuffer_info_table
endfunc create_framebuffer_info_table_branch

/*
 * boot_extension_table: entries of {length in words including itself, tag,
 * data words}, ended by a zero word. Read by loaders only; the image uses
 * the same values as its own constants.
 */
#include "boot_layout.h"

	.section .rodata.extension_table, "a"
	.p2align 2
	.globl boot_extension_table
	.type boot_extension_table, %object
boot_extension_table:
	.word	6				@ entry length in words
	.ascii	"VRQT"
	.word	decompressed_size_word		@ offset of the size word
	.word	__image_extra_size		@ memory used behind the file
	.word	KERNEL_LOAD_OFFSET
	.word	BOOT_HEAP_SIZE
	.word	0				@ end of table
	.size boot_extension_table, . - boot_extension_table

/* The boot image that the TCG2 test loader starts, built into it. */
	.section .loaded_image, "a"
	.p2align 12
	.globl	loaded_image_start
loaded_image_start:
	.incbin	LOADED_IMAGE_FILE
	.globl	loaded_image_end
loaded_image_end:

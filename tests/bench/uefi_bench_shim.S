/*
 * Counter shims of the firmware-path benchmark (uefi_bench.py). They are
 * linked only into the benchmark's copies of the probe images, in front of
 * the PE/COFF entry and of the hand-over entry, with the linker's
 * --wrap=uefi_image_entry and --wrap=uefi_handover_entry.
 *
 * __wrap_uefi_image_entry starts the PMU cycle counter from zero (under
 * QEMU's -icount shift=0 it advances once per instruction) and goes on to
 * the stub's entry with the firmware's r0, r1 and lr as they came.
 *
 * __wrap_uefi_handover_entry reads the counter as the stub hands over,
 * pauses it and prints through semihosting
 *   UEFIBENCH handover ccnt=XXXXXXXX base=XXXXXXXX
 * (base: where the firmware loaded the image). Then, with the word
 * uefi_bench_stop_at_handover zero (as built), it resumes the counter and
 * joins the real hand-over entry: the probe kernel's ccnt is then the cost
 * from the PE/COFF entry to the kernel, less the report. With the word set
 * (the benchmark patches a copy of the image file) it ends QEMU with
 * status 0 instead, so that an instruction trace ends at the hand-over.
 * Both ways the image has the same layout.
 *
 * The counter also counts the shims' own instructions next to its
 * enabling and pausing: the isb and the branch at the entry, the two
 * that pause it and the branch after the resume.
 */
	.syntax unified
	.arm
	.arch	armv7-a
	.section .text.uefi_bench, "ax"

	.equ	SYS_WRITE0, 0x04
	.equ	SYS_EXIT_EXTENDED, 0x20
	.equ	ADP_STOPPED_APPLICATION_EXIT, 0x20026
	.equ	PMCCNTR_BIT, (1 << 31)		/* the cycle counter in PMCNTENSET/CLR */
	.equ	PMCR_E, (1 << 0)
	.equ	PMCR_C, (1 << 2)
	.equ	PMCR_D, (1 << 3)

	.globl	__wrap_uefi_image_entry
	.type	__wrap_uefi_image_entry, %function
	.p2align 2
__wrap_uefi_image_entry:
	mrc	p15, 0, r12, c9, c12, 0		@ PMCR
	bic	r12, r12, #PMCR_D		@ one count per cycle, not per 64
	orr	r12, r12, #(PMCR_E | PMCR_C)	@ enabled, cycle counter reset
	mcr	p15, 0, r12, c9, c12, 0
	mov	r12, #PMCCNTR_BIT
	mcr	p15, 0, r12, c9, c12, 1		@ PMCNTENSET: counting from here
	isb
	b	__real_uefi_image_entry
	.size	__wrap_uefi_image_entry, . - __wrap_uefi_image_entry

/* Never returns; r0-r2 (destination, devicetree, its size) are passed on. */
	.globl	__wrap_uefi_handover_entry
	.type	__wrap_uefi_handover_entry, %function
	.p2align 2
__wrap_uefi_handover_entry:
	mrc	p15, 0, r12, c9, c13, 0		@ PMCCNTR
	mov	r3, #PMCCNTR_BIT
	mcr	p15, 0, r3, c9, c12, 2		@ PMCNTENCLR: paused
	mov	r9, r0
	mov	r10, r1
	mov	r11, r2

	sub	sp, sp, #64			@ the report line
	mov	r4, sp
	adr	r1, text_ccnt
	bl	uefi_bench_put_text
	mov	r0, r12
	bl	uefi_bench_put_hex
	adr	r1, text_base
	bl	uefi_bench_put_text
	adr	r1, image_start_distance
	ldr	r0, [r1]
	add	r0, r1, r0			@ the image's load address
	bl	uefi_bench_put_hex
	mov	r0, #'\n'
	strb	r0, [r4], #1
	mov	r0, #0
	strb	r0, [r4]
	mov	r0, #SYS_WRITE0
	mov	r1, sp
	svc	#0x123456

	ldr	r0, uefi_bench_stop_at_handover
	cmp	r0, #0
	bne	stop_at_handover
	add	sp, sp, #64
	mov	r0, r9
	mov	r1, r10
	mov	r2, r11
	mov	r3, #PMCCNTR_BIT
	mcr	p15, 0, r3, c9, c12, 1		@ PMCNTENSET: counting again
	b	__real_uefi_handover_entry

stop_at_handover:
	adr	r1, exit_block
	mov	r0, #SYS_EXIT_EXTENDED
	svc	#0x123456
1:	b	1b
	.size	__wrap_uefi_handover_entry, . - __wrap_uefi_handover_entry

/* Copies the NUL-terminated text at r1 to r4 (advanced); changes r0, r1. */
	.type	uefi_bench_put_text, %function
uefi_bench_put_text:
	ldrb	r0, [r1], #1
	cmp	r0, #0
	strbne	r0, [r4], #1
	bne	uefi_bench_put_text
	bx	lr
	.size	uefi_bench_put_text, . - uefi_bench_put_text

/* Writes r0 as 8 hex digits to r4 (advanced); changes r2, r3. */
	.type	uefi_bench_put_hex, %function
uefi_bench_put_hex:
	mov	r2, #28
1:	mov	r3, r0, lsr r2
	and	r3, r3, #0xf
	cmp	r3, #10
	addlo	r3, r3, #'0'
	addhs	r3, r3, #('a' - 10)
	strb	r3, [r4], #1
	subs	r2, r2, #4
	bpl	1b
	bx	lr
	.size	uefi_bench_put_hex, . - uefi_bench_put_hex

	.p2align 2
image_start_distance:
	.word	__image_start - .
exit_block:
	.word	ADP_STOPPED_APPLICATION_EXIT, 0
	.globl	uefi_bench_stop_at_handover
	.type	uefi_bench_stop_at_handover, %object
uefi_bench_stop_at_handover:
	.word	0
	.size	uefi_bench_stop_at_handover, 4
text_ccnt:
	.asciz	"UEFIBENCH handover ccnt="
text_base:
	.asciz	" base="

/*
 * Decoder benchmark: decodes an .xz stream placed in memory with the same
 * decoder build as the boot image and reports the instructions it took
 * (the PMU cycle counter counts instructions under QEMU's icount).
 *   0x4ffff000: stream length, output size (written by the benchmark)
 *   0x50000000: the stream
 */
	.syntax unified
	.arch	armv7-a
	.arm
	.section .text.start, "ax"
	.globl	bench_start
bench_start:
	ldr	sp, =bench_stack_top
	ldr	r0, =__bss_start
	ldr	r1, =__bss_end
	mov	r2, #0
1:	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	1b
	bl	bench_main
	b	.

	.globl	read_cycle_counter
read_cycle_counter:
	mrc	p15, 0, r0, c9, c13, 0
	bx	lr

	.globl	start_cycle_counter
start_cycle_counter:
	mov	r0, #(1 << 31)
	mcr	p15, 0, r0, c9, c12, 1		@ PMCNTENSET
	mov	r0, #0x5
	mcr	p15, 0, r0, c9, c12, 0		@ PMCR: enable, reset
	isb
	bx	lr

	.globl	semihosting_call
semihosting_call:
	svc	#0x123456
	bx	lr

	.section .bss.stack, "aw", %nobits
	.p2align 3
	.space	0x4000
bench_stack_top:

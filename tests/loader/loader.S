/*
 * The test loader: puts a boot image into an entry state that real
 * bootloaders do not produce, then jumps to it. QEMU's generic loader
 * places this code, a parameter block 0x1000 bytes behind it and the image
 * at a staging address, and starts the processor here (in SVC mode, or in
 * HYP mode with virtualization=on).
 *
 * Parameter block (little-endian words, see tests/qemu/loader.py):
 *   0x00 magic "TLDR"      0x04 flags
 *   0x08 image source      0x0c image destination   0x10 image size
 *   0x14 devicetree source (0: none; its size comes from its header)
 *   0x18 devicetree destination
 *   0x1c entry CPSR: mode and masks to enter with (mode 0x1a: stay in HYP)
 *   0x20 r0                0x24 r1                  0x28 r2
 *   0x2c entry offset into the image
 *   0x30 HCR preset        0x34 HSTR preset         0x38 HCPTR preset
 *   0x3c number of junk ranges (at most JUNK_RANGES)
 *   0x40 junk ranges: {start, end} word pairs, multiples of 4
 * Flags: bit 0 start the PMU cycle counter just before the jump;
 *        bit 1 write the HCR, HSTR and HCPTR presets (from HYP mode);
 *        bit 2 switch the MMU and caches on over an identity map, as a
 *              firmware would: in HYP mode (entry mode HYP) long
 *              descriptors, 1 GiB blocks, in HTTBR; otherwise short
 *              descriptors, 1 MiB sections, in TTBR0. [1 GiB, 2 GiB) is
 *              normal write-back memory (virt's RAM), the rest device
 *              memory; the tables lie 0x4000 bytes behind the loader;
 *        bit 3 with bit 2 in HYP mode: also set HSCTLR.TE (HYP
 *              exceptions taken in Thumb state);
 *        bit 4 r2 = the size of the moved devicetree (its totalsize).
 *
 * QEMU's RAM starts zeroed, unlike a real machine's. Once the devicetree
 * and the image are in place the loader fills the junk ranges with
 * JUNK_WORD (an undefined instruction), so that an image that relies on
 * memory it has not written itself (its BSS, stack and heap, the page
 * directory, the relocated copy's memory) cannot pass on zeroed RAM.
 *
 * An image entered in user mode asks for supervisor mode with the
 * semihosting call "enter SVC" (r0 = 0x17, svc 0x123456), which QEMU does
 * not implement; this loader's SVC vector answers it as a debug monitor
 * would: it returns to the caller in SVC mode with IRQ and FIQ masked.
 */
	.syntax unified
	.arch	armv7-a
	.arch_extension virt
	.arm
	.section .text.loader, "ax"

	.equ	PARAMS, 0x1000
	.equ	STACK_TOP, 0x3000
	.equ	P_MAGIC, 0x00
	.equ	P_FLAGS, 0x04
	.equ	P_IMAGE_SRC, 0x08
	.equ	P_IMAGE_DST, 0x0c
	.equ	P_IMAGE_SIZE, 0x10
	.equ	P_DTB_SRC, 0x14
	.equ	P_DTB_DST, 0x18
	.equ	P_CPSR, 0x1c
	.equ	P_R0, 0x20
	.equ	P_ENTRY_OFFSET, 0x2c
	.equ	P_HCR, 0x30
	.equ	P_HSTR, 0x34
	.equ	P_HCPTR, 0x38
	.equ	P_R2, 0x28
	.equ	P_JUNK_COUNT, 0x3c
	.equ	P_JUNK, 0x40
	.equ	JUNK_RANGES, 8
	.equ	FLAG_PMU, 1
	.equ	FLAG_HYP_TRAPS, 2
	.equ	FLAG_MMU, 4
	.equ	FLAG_HYP_THUMB_EXCEPTIONS, 8
	.equ	FLAG_R2_DTB_SIZE, 16
	.equ	TABLES, 0x4000
	.equ	MODE_MASK, 0x1f
	.equ	MODE_HYP, 0x1a

	.globl	loader_start
loader_start:
	cpsid	aif
	adr	r11, loader_start
	add	r10, r11, #PARAMS		@ r10 = parameters
	add	sp, r11, #STACK_TOP
	ldr	r0, [r10, #P_MAGIC]
	ldr	r1, magic
	cmp	r0, r1
	bne	.				@ no parameter block: stop here

	/* Devicetree first: QEMU may have placed it where the image goes. */
	ldr	r1, [r10, #P_DTB_SRC]
	cmp	r1, #0
	beq	1f
	ldr	r0, [r10, #P_DTB_DST]
	ldr	r2, [r1, #4]			@ totalsize, big-endian
	rev	r2, r2
	ldr	r3, [r10, #P_FLAGS]
	tst	r3, #FLAG_R2_DTB_SIZE
	strne	r2, [r10, #P_R2]
	bl	move_bytes
1:	ldr	r1, [r10, #P_IMAGE_SRC]
	ldr	r0, [r10, #P_IMAGE_DST]
	ldr	r2, [r10, #P_IMAGE_SIZE]
	cmp	r0, r1
	blne	move_bytes

	/* Junk where the image must write before it reads. */
	ldr	r4, [r10, #P_JUNK_COUNT]
	cmp	r4, #JUNK_RANGES
	movhi	r4, #JUNK_RANGES
	add	r5, r10, #P_JUNK
	ldr	r2, junk_word
4:	subs	r4, r4, #1
	bmi	6f
	ldmia	r5!, {r0, r1}			@ start, end
5:	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	5b
	b	4b
6:
	/* Exception vectors of PL1: the SVC answer for user-mode entry. */
	adr	r0, loader_vectors
	mcr	p15, 0, r0, c12, c0, 0		@ VBAR
	isb

	mrs	r9, cpsr
	and	r9, r9, #MODE_MASK		@ r9 = current mode
	ldr	r0, [r10, #P_FLAGS]
	tst	r0, #FLAG_HYP_TRAPS
	beq	2f
	cmp	r9, #MODE_HYP
	bne	2f
	ldr	r1, [r10, #P_HCR]
	mcr	p15, 4, r1, c1, c1, 0		@ HCR
	ldr	r1, [r10, #P_HSTR]
	mcr	p15, 4, r1, c1, c1, 3		@ HSTR
	ldr	r1, [r10, #P_HCPTR]
	mcr	p15, 4, r1, c1, c1, 2		@ HCPTR
	isb
2:
	ldr	r8, [r10, #P_CPSR]		@ entry status
	tst	r0, #FLAG_MMU
	blne	identity_map_on
	ldr	lr, [r10, #P_IMAGE_DST]
	ldr	r1, [r10, #P_ENTRY_OFFSET]
	add	lr, lr, r1			@ entry address

	tst	r0, #FLAG_PMU
	beq	3f
	cmp	r9, #MODE_HYP
	bne	21f
	mov	r1, #31				@ cycle counter filter: count in HYP too
	mcr	p15, 0, r1, c9, c12, 5		@ PMSELR
	mov	r1, #(1 << 27)			@ NSH
	mcr	p15, 0, r1, c9, c13, 1		@ PMXEVTYPER = PMCCFILTR
21:	mov	r1, #(1 << 31)
	mcr	p15, 0, r1, c9, c12, 1		@ PMCNTENSET: cycle counter
	mov	r1, #0x5			@ PMCR: enable, reset the cycle counter
	mcr	p15, 0, r1, c9, c12, 0
	isb
3:
	and	r1, r8, #MODE_MASK
	add	r12, r10, #P_R0
	cmp	r9, #MODE_HYP
	bne	from_pl1
	cmp	r1, #MODE_HYP
	bne	from_hyp_down
	/* HYP to HYP: keep the mode, set the masks. */
	msr	cpsr_c, r8
	ldm	r12, {r0-r2}
	bx	lr
from_hyp_down:
	msr	elr_hyp, lr
	msr	spsr_cxsf, r8
	ldm	r12, {r0-r2}
	eret
from_pl1:
	msr	spsr_cxsf, r8
	ldm	r12, {r0-r2}
	movs	pc, lr

/*
 * identity_map_on: r0 = flags, r8 = entry status, r11 = loader base; the
 * MMU and caches of the entry mode on over a flat map. Keeps r0, r8-r11.
 */
identity_map_on:
	add	r1, r11, #TABLES
	and	r2, r8, #MODE_MASK
	cmp	r2, #MODE_HYP
	beq	hyp_map_on
	/* 4096 sections: normal write-back (TEX 001, C, B) for RAM, shareable
	 * device (B) elsewhere; full access, domain 0. */
	mov	r2, #0				@ section index
1:	mov	r3, r2, lsl #20
	mov	r4, r2, lsr #10			@ 1 for [1 GiB, 2 GiB)
	cmp	r4, #1
	orreq	r3, r3, #0x1c00
	orreq	r3, r3, #0x000e
	orrne	r3, r3, #0x0c00
	orrne	r3, r3, #0x0006
	str	r3, [r1, r2, lsl #2]
	add	r2, r2, #1
	cmp	r2, #0x1000
	bne	1b
	dsb
	mov	r2, #0
	mcr	p15, 0, r2, c2, c0, 2		@ TTBCR: short descriptors, TTBR0 only
	mcr	p15, 0, r1, c2, c0, 0		@ TTBR0
	ldr	r2, all_client
	mcr	p15, 0, r2, c3, c0, 0		@ DACR
	mcr	p15, 0, r2, c8, c7, 0		@ TLBIALL
	mcr	p15, 0, r2, c7, c5, 0		@ ICIALLU
	dsb
	isb
	mrc	p15, 0, r2, c1, c0, 0		@ SCTLR: M, C, I
	orr	r2, r2, #0x5
	orr	r2, r2, #0x1000
	mcr	p15, 0, r2, c1, c0, 0
	isb
	bx	lr

	/* Four 1 GiB blocks: attribute 0 (normal write-back, inner
	 * shareable) for [1 GiB, 2 GiB), attribute 1 (device) elsewhere;
	 * AF set, read/write. */
hyp_map_on:
	mov	r4, #0				@ upper words
	ldr	r2, hyp_device_block
	str	r2, [r1]
	str	r4, [r1, #4]
	ldr	r2, hyp_normal_block
	str	r2, [r1, #8]
	str	r4, [r1, #12]
	ldr	r2, hyp_device_block
	orr	r2, r2, #0x80000000
	str	r2, [r1, #16]
	str	r4, [r1, #20]
	orr	r2, r2, #0x40000000
	str	r2, [r1, #24]
	str	r4, [r1, #28]
	dsb
	ldr	r2, hyp_mair0
	mcr	p15, 4, r2, c10, c2, 0		@ HMAIR0
	ldr	r2, hyp_tcr
	mcr	p15, 4, r2, c2, c0, 2		@ HTCR
	mcrr	p15, 4, r1, r4, c2		@ HTTBR
	mcr	p15, 4, r2, c8, c7, 0		@ TLBIALLH
	mcr	p15, 0, r2, c7, c5, 0		@ ICIALLU
	dsb
	isb
	mrc	p15, 4, r2, c1, c0, 0		@ HSCTLR: M, C, I (and TE)
	orr	r2, r2, #0x5
	orr	r2, r2, #0x1000
	bic	r2, r2, #0x20			@ CP15BEN clear, as firmware may leave it
	tst	r0, #FLAG_HYP_THUMB_EXCEPTIONS
	orrne	r2, r2, #0x40000000
	mcr	p15, 4, r2, c1, c0, 0
	isb
	bx	lr

all_client:
	.word	0x55555555
hyp_normal_block:
	.word	0x40000741			@ AF, inner shareable, AP[1], attr 0
hyp_device_block:
	.word	0x00000445			@ AF, AP[1], attr 1
hyp_mair0:
	.word	0x000004ff			@ attr 0 normal WB, attr 1 device
hyp_tcr:
	.word	0x80803500			@ T0SZ 0, WB walks, inner shareable

/* move_bytes: r0 = destination, r1 = source, r2 = length; overlap-safe. */
move_bytes:
	cmp	r0, r1
	bhi	2f
1:	subs	r2, r2, #1
	ldrbpl	r3, [r1], #1
	strbpl	r3, [r0], #1
	bpl	1b
	bx	lr
2:	add	r0, r0, r2
	add	r1, r1, r2
3:	subs	r2, r2, #1
	ldrbpl	r3, [r1, #-1]!
	strbpl	r3, [r0, #-1]!
	bpl	3b
	bx	lr

magic:
	.ascii	"TLDR"
junk_word:
	.word	0xe7f000f0			@ udf #0: junk that traps when run

	.p2align 5
loader_vectors:
	b	.				@ reset
	b	.				@ undefined instruction
	b	svc_entry			@ SVC
	b	.				@ prefetch abort
	b	.				@ data abort
	b	.
	b	.				@ IRQ
	b	.				@ FIQ

/* Answers "enter SVC" from user mode: back to the caller, still in SVC. */
svc_entry:
	cmp	r0, #0x17
	bne	.
	cpsid	if
	bx	lr

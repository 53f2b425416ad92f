/*
 * HYP stub check: drives a boot image's install_hyp_stub and its HVC calls
 * directly, without booting the image, and reports what it saw.
 *
 * QEMU's generic loader places this program, its parameter block 0x1000
 * bytes behind it and the image twice (at A and at a copy B, both
 * multiples of 32), then starts the processor here in HYP mode
 * (virt,virtualization=on). The program
 *   1. presets traps and other HYP state with values the stub must undo,
 *      with HVBAR at its own table;
 *   2. in SVC mode calls A's install_hyp_stub (must change only r4), then
 *      returns to HYP mode through its own table;
 *   3. in HYP mode calls it again (must change only r4 and r7) and reads
 *      back every register the stub writes;
 *   4. in SVC mode under A's stub: HVC with call numbers 2, 3 and
 *      0xffffffff (result 0x0badca11, nothing else changed), call 0 with
 *      B's stub table (result 0, nothing else changed), then A's
 *      hvc_jump_in_hyp to a Thumb routine of its own, which must run in
 *      HYP mode through B's table;
 *   5. reports one line through semihosting and exits with status 0, or,
 *      with flag 1, issues an HVC in HYP mode under B's table instead
 *      (which must spin at B's stub table + 0x08).
 *
 * Parameter block (little-endian words):
 *   0x00 magic "THYP"   0x04 flags    0x08 A    0x0c B
 *   0x10..0x1c offsets of install_hyp_stub, stub_hyp_vector_table,
 *              hvc_set_vector_base, hvc_jump_in_hyp in the image
 * Report: "TOVAK-HYPCALLS name=hex ...", "-" for a value not read. A
 * fault while the program's own table is installed reports "fault=" with
 * the vector offset and exits with status 1.
 */
	.syntax unified
	.arch	armv7-a
	.arch_extension virt
	.arm
	.section .text.loader, "ax"

	.equ	PARAMS, 0x1000
	.equ	RESULTS, 0x2000
	.equ	STACK_TOP, 0x3000
	.equ	P_MAGIC, 0x00
	.equ	P_FLAGS, 0x04
	.equ	P_IMAGE, 0x08
	.equ	P_COPY, 0x0c
	.equ	P_INSTALL, 0x10
	.equ	P_STUB_TABLE, 0x14
	.equ	P_SET_BASE, 0x18
	.equ	P_JUMP, 0x1c
	.equ	FLAG_SPIN, 1
	.equ	SVC_MASKED, 0x1d3
	.equ	SYS_WRITE0, 0x04
	.equ	SYS_EXIT_EXTENDED, 0x20

/* Result slots (word index into RESULTS), in report order; see names. */
	.equ	R_SVC_R4, 0
	.equ	R_SVC_CHANGED, 1
	.equ	R_HYP_R4, 2
	.equ	R_HYP_CHANGED, 3
	.equ	R_HCR0, 4
	.equ	R_HCR, 5
	.equ	R_HCPTR0, 6
	.equ	R_HCPTR, 7
	.equ	R_HSTR0, 8
	.equ	R_HSTR, 9
	.equ	R_HSCTLR0, 10
	.equ	R_HSCTLR, 11
	.equ	R_HDCR0, 12
	.equ	R_HDCR, 13
	.equ	R_SCTLR0, 14
	.equ	R_SCTLR, 15
	.equ	R_VPIDR0, 16
	.equ	R_VPIDR, 17
	.equ	R_VMPIDR0, 18
	.equ	R_VMPIDR, 19
	.equ	R_MIDR, 20
	.equ	R_MPIDR, 21
	.equ	R_HVBAR, 22
	.equ	R_PFR1, 23
	.equ	R_ICCHSRE, 24
	.equ	R_ICHHCR0, 25
	.equ	R_ICHHCR, 26
	.equ	R_BAD2, 27
	.equ	R_BAD3, 28
	.equ	R_BADM1, 29
	.equ	R_BAD_CHANGED, 30
	.equ	R_BAD_FLAGS, 31
	.equ	R_SET_R0, 32
	.equ	R_SET_CHANGED, 33
	.equ	R_JUMP_CPSR, 34
	.equ	R_JUMP_HVBAR, 35
	.equ	R_JUMP_ELR, 36
	.equ	R_JUMP_SPSR, 37
	.equ	R_JUMP_THUMB, 38
	.equ	R_FAULT, 39
	.equ	R_COUNT, 40
	.equ	R_VALID, R_COUNT		@ two words: bit per slot read

/* Presets the stub must undo (traps that leave this program working). */
	.equ	HCR_PRESET, 0x00086000		@ TSC, TWE, TWI
	.equ	HCPTR_PRESET, 0x00000c00	@ TCP10, TCP11
	.equ	HSTR_PRESET, 0x00008000		@ T15
	.equ	HSCTLR_PRESET, 0x00001002	@ I, A
	.equ	HDCR_PRESET, 0x00000fe3		@ trap bits and HPMN = 3
	.equ	VPIDR_PRESET, 0x12345678
	.equ	VMPIDR_PRESET, 0x80000abc
	/* CP15BEN clear; ITD, SED, WXN and UWXN set. */
	.equ	SCTLR_CLEAR, 0x00000020
	.equ	SCTLR_SET, 0x00180180

	/* rd = base of the results; rd must not be pc. */
	.macro	results rd
	adrl	\rd, hyp_calls_start
	add	\rd, \rd, #RESULTS
	.endm

	/* Store rs into slot n and mark it read; uses r11, r12. */
	.macro	record rs, n
	results	r11
	str	\rs, [r11, #(4 * \n)]
	ldr	r12, [r11, #(4 * (R_VALID + \n / 32))]
	orr	r12, r12, #(1 << (\n % 32))
	str	r12, [r11, #(4 * (R_VALID + \n / 32))]
	.endm

	/* sp = the stack top (one stack: the modes never use it at once). */
	.macro	stack
	adrl	sp, hyp_calls_start
	add	sp, sp, #STACK_TOP
	.endm

	.macro	mov32 rd, value
	movw	\rd, #((\value) & 0xffff)
	movt	\rd, #((\value) >> 16)
	.endm

	/* r0-r12 = pattern(n) = 0xc0de0000 + 0x111 * n. */
	.macro	patterns
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12
	mov32	r\n, (0xc0de0000 + 0x111 * \n)
	.endr
	.endm

	.globl	hyp_calls_start
hyp_calls_start:
	cpsid	aif
	stack
	sub	r10, sp, #(STACK_TOP - PARAMS)
	ldr	r0, [r10, #P_MAGIC]
	ldr	r1, magic
	cmp	r0, r1
	bne	.
	results	r0
	mov	r1, #0
	mov	r2, #0
1:	str	r1, [r0, r2]
	add	r2, r2, #4
	cmp	r2, #0x200
	bne	1b

	/* The entry addresses of A, kept where the calls below read them. */
	ldr	r9, [r10, #P_IMAGE]
	ldr	r0, [r10, #P_INSTALL]
	add	r0, r9, r0
	str	r0, install_address
	ldr	r0, [r10, #P_JUMP]
	add	r0, r9, r0
	str	r0, jump_address
	ldr	r0, [r10, #P_COPY]
	ldr	r1, [r10, #P_STUB_TABLE]
	add	r0, r0, r1
	str	r0, copy_stub_table

	adrl	r0, own_hyp_vectors
	mcr	p15, 4, r0, c12, c0, 0		@ HVBAR

	/* Presets, each read back: what the processor keeps of it. */
	mov32	r0, HCR_PRESET
	mcr	p15, 4, r0, c1, c1, 0
	mrc	p15, 4, r0, c1, c1, 0
	record	r0, R_HCR0
	mov32	r0, HCPTR_PRESET
	mcr	p15, 4, r0, c1, c1, 2
	mrc	p15, 4, r0, c1, c1, 2
	record	r0, R_HCPTR0
	mov32	r0, HSTR_PRESET
	mcr	p15, 4, r0, c1, c1, 3
	mrc	p15, 4, r0, c1, c1, 3
	record	r0, R_HSTR0
	mov32	r0, HSCTLR_PRESET
	mcr	p15, 4, r0, c1, c0, 0
	isb
	mrc	p15, 4, r0, c1, c0, 0
	record	r0, R_HSCTLR0
	mov32	r0, HDCR_PRESET
	mcr	p15, 4, r0, c1, c1, 1
	mrc	p15, 4, r0, c1, c1, 1
	record	r0, R_HDCR0
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_CLEAR
	orr	r0, r0, #(SCTLR_SET & 0xffff)
	orr	r0, r0, #(SCTLR_SET & 0xffff0000)
	mcr	p15, 0, r0, c1, c0, 0
	mrc	p15, 0, r0, c1, c0, 0
	record	r0, R_SCTLR0
	mov32	r0, VPIDR_PRESET
	mcr	p15, 4, r0, c0, c0, 0
	mrc	p15, 4, r0, c0, c0, 0
	record	r0, R_VPIDR0
	mov32	r0, VMPIDR_PRESET
	mcr	p15, 4, r0, c0, c0, 5
	mrc	p15, 4, r0, c0, c0, 5
	record	r0, R_VMPIDR0
	mrc	p15, 0, r0, c0, c0, 0
	record	r0, R_MIDR
	mrc	p15, 0, r0, c0, c0, 5
	record	r0, R_MPIDR
	mrc	p15, 0, r0, c0, c1, 1
	record	r0, R_PFR1
	tst	r0, #0xf0000000
	beq	1f
	mov	r0, #1				@ ICH_HCR.En
	mcr	p15, 4, r0, c12, c11, 0
	mrc	p15, 4, r0, c12, c11, 0
	record	r0, R_ICHHCR0
1:	isb

	/* 2. install_hyp_stub from SVC mode. */
	mov	r0, #SVC_MASKED
	msr	spsr_cxsf, r0
	adr	r0, svc_install
	msr	elr_hyp, r0
	eret
svc_install:
	stack
	patterns
	adr	lr, 1f
	ldr	pc, install_address
1:	push	{r0-r12}
	mov	r0, #(1 << 4)			@ r4 holds the mode field
	bl	changed_registers
	record	r0, R_SVC_CHANGED
	ldr	r0, [sp, #16]
	record	r0, R_SVC_R4
	add	sp, sp, #52
	hvc	#0				@ back to HYP: own table, offset 0x14

	/* 3. install_hyp_stub in HYP mode. */
hyp_install:
	patterns
	adr	lr, 1f
	ldr	pc, install_address
1:	push	{r0-r12}
	mov	r0, #((1 << 4) | (1 << 7))	@ r4 the mode field, r7 scratch
	bl	changed_registers
	record	r0, R_HYP_CHANGED
	ldr	r0, [sp, #16]
	record	r0, R_HYP_R4
	add	sp, sp, #52
	mrc	p15, 4, r0, c12, c0, 0
	record	r0, R_HVBAR
	mrc	p15, 4, r0, c1, c1, 0
	record	r0, R_HCR
	mrc	p15, 4, r0, c1, c1, 2
	record	r0, R_HCPTR
	mrc	p15, 4, r0, c1, c1, 3
	record	r0, R_HSTR
	mrc	p15, 4, r0, c1, c0, 0
	record	r0, R_HSCTLR
	mrc	p15, 4, r0, c1, c1, 1
	record	r0, R_HDCR
	mrc	p15, 0, r0, c1, c0, 0
	record	r0, R_SCTLR
	mrc	p15, 4, r0, c0, c0, 0
	record	r0, R_VPIDR
	mrc	p15, 4, r0, c0, c0, 5
	record	r0, R_VMPIDR
	mrc	p15, 0, r0, c0, c1, 1
	tst	r0, #0xf0000000
	beq	1f
	mrc	p15, 4, r0, c12, c9, 5
	record	r0, R_ICCHSRE
	mrc	p15, 4, r0, c12, c11, 0
	record	r0, R_ICHHCR
1:
	/* 4. The calls, from SVC mode under A's stub. */
	mov	r0, #SVC_MASKED
	msr	spsr_cxsf, r0
	adr	r0, svc_calls
	msr	elr_hyp, r0
	eret
svc_calls:
	stack
	mov	r0, #2
	bl	bad_call
	record	r0, R_BAD2
	mov	r0, #3
	bl	bad_call
	record	r0, R_BAD3
	mvn	r0, #0
	bl	bad_call
	record	r0, R_BADM1
	ldr	r0, bad_changed_all
	record	r0, R_BAD_CHANGED
	ldr	r0, bad_flags_all
	record	r0, R_BAD_FLAGS

	patterns
	mov	r0, #0
	ldr	r1, copy_stub_table
	hvc	#0
	push	{r0-r12}
	mov	r0, #3				@ r0 the result, r1 the argument
	bl	changed_registers
	ldr	r1, [sp, #4]
	ldr	r2, copy_stub_table
	cmp	r1, r2
	orrne	r0, r0, #2			@ the argument must come back too
	record	r0, R_SET_CHANGED
	ldr	r0, [sp]
	record	r0, R_SET_R0
	add	sp, sp, #52

	adr	r0, hyp_thumb_arrival
	orr	r0, r0, #1			@ Thumb state
	ldr	r1, jump_address
	blx	r1
	b	.				@ the jump never comes back

/*
 * bad_call: HVC with call number r0, r1-r12 holding patterns and the
 * flags NZCV = 0101; returns r0 = the result. Accumulates into
 * bad_changed_all the registers r1-r12 that changed and into
 * bad_flags_all the flags that differ afterwards.
 */
bad_call:
	push	{lr}
	mov	lr, r0
	patterns
	mov	r0, lr
	msr	APSR_nzcvq, #0x50000000
	hvc	#0
	push	{r0-r12}
	mrs	r0, cpsr
	and	r0, r0, #0xf8000000
	eor	r0, r0, #0x50000000
	ldr	r1, bad_flags_all
	orr	r1, r1, r0
	str	r1, bad_flags_all
	mov	r0, #1
	bl	changed_registers
	ldr	r1, bad_changed_all
	orr	r1, r1, r0
	str	r1, bad_changed_all
	ldr	r0, [sp]
	add	sp, sp, #52
	pop	{pc}

/*
 * changed_registers: called right after a push of r0-r12, so that the
 * saved registers lie at the caller's sp. r0 = mask of registers not to
 * compare; returns r0 = mask of registers that differ from their pattern.
 */
changed_registers:
	push	{r4-r6, lr}
	mvn	r4, r0				@ registers to compare
	mov	r0, #0
	mov	r1, #0				@ n
	add	r5, sp, #16			@ the caller's saved r0-r12
	movw	r6, #0
	movt	r6, #0xc0de			@ pattern(0)
1:	ldr	r2, [r5, r1, lsl #2]
	mov	r3, #1
	tst	r4, r3, lsl r1
	beq	2f
	cmp	r2, r6
	orrne	r0, r0, r3, lsl r1
2:	add	r6, r6, #0x100
	add	r6, r6, #0x11
	add	r1, r1, #1
	cmp	r1, #13
	bne	1b
	pop	{r4-r6, pc}

/* 4, continued: arrives here in Thumb state through B's stub table. */
	.thumb
	.thumb_func
hyp_thumb_arrival:
	movs	r1, #0x7b			@ 16-bit encodings: r1 = 0x8b only
	adds	r1, #0x10			@ when decoded as Thumb
	mrs	r0, cpsr			@ (reads T as 0)
	blx	hyp_jump_arrived
	.arm
	.p2align 2

hyp_jump_arrived:
	record	r1, R_JUMP_THUMB
	record	r0, R_JUMP_CPSR
	mrc	p15, 4, r0, c12, c0, 0
	record	r0, R_JUMP_HVBAR
	mrs	r0, elr_hyp
	record	r0, R_JUMP_ELR
	mrs	r0, spsr
	record	r0, R_JUMP_SPSR

	adrl	r0, hyp_calls_start
	add	r0, r0, #PARAMS
	ldr	r0, [r0, #P_FLAGS]
	tst	r0, #FLAG_SPIN
	beq	report
	hvc	#0				@ under B's stub table: spins at 0x08
	b	report

/* The program's own HYP vectors while the presets are made. */
	.p2align 5
own_hyp_vectors:
	b	fault_00
	b	fault_04
	b	fault_08
	b	fault_0c
	b	fault_10
	b	hyp_install			@ 0x14: the HVC from step 2
	b	fault_18
	b	fault_1c

	.irp	off, 00, 04, 08, 0c, 10, 18, 1c
fault_\off:
	mov	r0, #0x\off
	b	fault
	.endr
fault:
	mrs	r1, elr_hyp
	orr	r0, r0, r1, lsl #8		@ vector offset, where (bits 31:8)
	stack
	record	r0, R_FAULT
	b	report

/* The report line, then SYS_EXIT_EXTENDED: status 1 after a fault. */
report:
	stack
	results	r9
	add	r4, r9, #0x200			@ text buffer
	adrl	r1, text_head
	bl	put_text
	adrl	r5, names
	mov	r6, #0				@ slot
1:	ldrb	r0, [r5]
	cmp	r0, #0
	beq	4f
	mov	r0, #' '
	strb	r0, [r4], #1
	mov	r1, r5
	bl	put_text
	mov	r5, r1
	mov	r0, #'='
	strb	r0, [r4], #1
	mov	r0, r6, lsr #5
	add	r0, r9, r0, lsl #2
	ldr	r0, [r0, #(4 * R_VALID)]
	and	r1, r6, #31
	mov	r2, #1
	tst	r0, r2, lsl r1
	beq	2f
	ldr	r0, [r9, r6, lsl #2]
	bl	put_hex
	b	3f
2:	mov	r0, #'-'
	strb	r0, [r4], #1
3:	add	r6, r6, #1
	b	1b
4:	mov	r0, #'\n'
	strb	r0, [r4], #1
	mov	r0, #0
	strb	r0, [r4]
	mov	r0, #SYS_WRITE0
	add	r1, r9, #0x200
	svc	#0x123456
	ldr	r0, [r9, #(4 * (R_VALID + R_FAULT / 32))]
	tst	r0, #(1 << (R_FAULT % 32))
	movne	r0, #1
	moveq	r0, #0
	adr	r1, exit_block
	str	r0, [r1, #4]
	mov	r0, #SYS_EXIT_EXTENDED
	svc	#0x123456
	b	.

/* put_text: copies the NUL-terminated text at r1 to r4; both advanced,
 * r1 past the NUL. */
put_text:
	ldrb	r0, [r1], #1
	cmp	r0, #0
	strbne	r0, [r4], #1
	bne	put_text
	bx	lr

/* put_hex: r0 as eight hex digits at r4 (advanced); uses r1, r2. */
put_hex:
	mov	r2, #28
1:	mov	r1, r0, lsr r2
	and	r1, r1, #0xf
	cmp	r1, #10
	addlo	r1, r1, #'0'
	addhs	r1, r1, #('a' - 10)
	strb	r1, [r4], #1
	subs	r2, r2, #4
	bpl	1b
	bx	lr

magic:
	.ascii	"THYP"
install_address:
	.word	0
jump_address:
	.word	0
copy_stub_table:
	.word	0
bad_changed_all:
	.word	0
bad_flags_all:
	.word	0
exit_block:
	.word	0x20026, 0
text_head:
	.asciz	"TOVAK-HYPCALLS"
/* Slot names, in slot order, ended by an empty name. */
names:
	.asciz	"svc_r4", "svc_changed", "hyp_r4", "hyp_changed"
	.asciz	"hcr0", "hcr", "hcptr0", "hcptr", "hstr0", "hstr"
	.asciz	"hsctlr0", "hsctlr", "hdcr0", "hdcr", "sctlr0", "sctlr"
	.asciz	"vpidr0", "vpidr", "vmpidr0", "vmpidr", "midr", "mpidr"
	.asciz	"hvbar", "pfr1", "icchsre", "ichhcr0", "ichhcr"
	.asciz	"bad2", "bad3", "badm1", "bad_changed", "bad_flags"
	.asciz	"set_r0", "set_changed"
	.asciz	"jump_cpsr", "jump_hvbar", "jump_elr", "jump_spsr", "jump_thumb"
	.asciz	"fault"
	.byte	0

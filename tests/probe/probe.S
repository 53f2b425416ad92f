/*
 * The probe kernel: the payload the tests boot. It records the state it
 * was entered in, checks its own decompressed image against the CRC32 the
 * build stored in its header, prints one report line through semihosting
 * and stops QEMU with a status (0: image intact, 3: CRC mismatch).
 *
 * Report (one line, fields space-separated, values hex):
 *   TOVAK-PROBE r0= r1= r2= cpsr= sctlr= hsctlr= hvbar= pc= dtmagic=
 *               size= crc=ok|bad ccnt=
 * hsctlr and hvbar are read only in HYP mode, ccnt (the PMU cycle counter)
 * only on Cortex-A processors; otherwise they read as "-".
 *
 * Plain ARMv4 A32 code, position-independent, no stack from the image: it
 * runs on every processor the boot image supports. Everything it writes
 * lies in its scratch area, which the CRC counts as zeros.
 */
	.syntax unified
	.arm
	.section .text.probe, "ax"

	.equ	SYS_WRITE0, 0x04
	.equ	SYS_EXIT_EXTENDED, 0x20
	.equ	ADP_STOPPED_APPLICATION_EXIT, 0x20026
	.equ	MODE_HYP, 0x1a

	.globl	probe_start
probe_start:
	b	probe_entry
	.ascii	"TPRB"
probe_image_size:
	.word	0			@ filled by the build: whole image size
probe_image_crc:
	.word	0			@ filled by the build: CRC32, this word as 0
	.word	probe_scratch_start	@ offsets of the scratch area
	.word	probe_scratch_end

probe_entry:
	str	r0, saved_r0
	adr	r0, saved_r0
	str	r1, [r0, #4]
	str	r2, [r0, #8]
	mrs	r1, cpsr
	str	r1, [r0, #12]
	mrc	p15, 0, r1, c1, c0, 0	@ SCTLR
	str	r1, [r0, #16]
	adr	r1, probe_start
	str	r1, [r0, #28]		@ entry address

	/* The PMU cycle counter exists on the Cortex-A processors. */
	mov	r3, #0
	str	r3, [r0, #36]		@ ccnt valid flag
	mrc	p15, 0, r1, c0, c0, 0	@ MIDR
	and	r2, r1, #0x000f0000
	cmp	r2, #0x000f0000
	bne	1f
	mov	r2, r1, lsr #24
	cmp	r2, #0x41
	bne	1f
	mov	r2, r1, lsr #12
	and	r2, r2, #0xf
	cmp	r2, #0xc
	bne	1f
	mrc	p15, 0, r1, c9, c13, 0	@ PMCCNTR
	str	r1, [r0, #32]
	mov	r3, #1
	str	r3, [r0, #36]
1:
	/* HYP mode: the HYP system control register and vector base. */
	ldr	r1, [r0, #12]
	and	r1, r1, #0x1f
	cmp	r1, #MODE_HYP
	bne	2f
	mrc	p15, 4, r1, c1, c0, 0	@ HSCTLR
	str	r1, [r0, #20]
	mrc	p15, 4, r1, c12, c0, 0	@ HVBAR
	str	r1, [r0, #24]
2:
	adrl	sp, probe_stack_top

	/* The devicetree magic at r2 (big-endian), when r2 is a word address. */
	ldr	r2, [r0, #8]
	mov	r1, #0
	cmp	r2, #0
	beq	3f
	tst	r2, #3
	bne	3f
	ldrb	r1, [r2]
	ldrb	r3, [r2, #1]
	orr	r1, r3, r1, lsl #8
	ldrb	r3, [r2, #2]
	orr	r1, r3, r1, lsl #8
	ldrb	r3, [r2, #3]
	orr	r1, r3, r1, lsl #8
3:	str	r1, [r0, #40]

	bl	check_image_crc		@ r0 = 1 when intact
	mov	r10, r0

	/* The report. */
	adr	r9, saved_r0
	adr	r4, report_buffer
	adr	r1, text_head
	bl	put_text
	adr	r5, field_table
4:	ldrb	r1, [r5]		@ field: offset in saved area, 0xff ends
	cmp	r1, #0xff
	beq	6f
	mov	r6, r1
	add	r1, r5, #1		@ name
	bl	put_text
	add	r5, r5, #12
	/* hsctlr/hvbar only in HYP mode, ccnt only when read */
	cmp	r6, #20
	cmpne	r6, #24
	bne	41f
	ldr	r0, [r9, #12]
	and	r0, r0, #0x1f
	cmp	r0, #MODE_HYP
	bne	5f
41:	cmp	r6, #32
	bne	42f
	ldr	r0, [r9, #36]
	cmp	r0, #0
	beq	5f
42:	ldr	r0, [r9, r6]
	bl	put_hex
	b	4b
5:	mov	r0, #'-'
	strb	r0, [r4], #1
	b	4b
6:	adr	r1, text_size
	bl	put_text
	ldr	r0, probe_image_size
	bl	put_hex
	adrl	r1, text_crc_ok
	cmp	r10, #0
	adrleq	r1, text_crc_bad
	bl	put_text
	mov	r0, #'\n'
	strb	r0, [r4], #1
	mov	r0, #0
	strb	r0, [r4]

	mov	r0, #SYS_WRITE0
	adr	r1, report_buffer
	svc	#0x123456

	adr	r1, exit_block
	mov	r0, #3
	cmp	r10, #0
	movne	r0, #0
	str	r0, [r1, #4]
	mov	r0, #SYS_EXIT_EXTENDED
	svc	#0x123456
7:	b	7b

/* put_text: copies the NUL-terminated text at r1 to r4 (advanced). */
put_text:
	ldrb	r0, [r1], #1
	cmp	r0, #0
	strbne	r0, [r4], #1
	bne	put_text
	mov	pc, lr

/* put_hex: writes r0 as eight hex digits at r4 (advanced); uses r1-r3. */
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
	mov	pc, lr

/*
 * check_image_crc: CRC32 over the whole image, with the CRC word and the
 * scratch area counted as zeros. Returns r0 = 1 when it matches.
 */
check_image_crc:
	stmfd	sp!, {r4-r9, lr}
	/* Byte-wise table in the scratch area. */
	adr	r4, crc_table
	mov	r0, #0
	ldr	r3, crc_poly
1:	mov	r1, r0
	mov	r2, #8
2:	movs	r1, r1, lsr #1
	eorcs	r1, r1, r3
	subs	r2, r2, #1
	bne	2b
	str	r1, [r4, r0, lsl #2]
	add	r0, r0, #1
	cmp	r0, #256
	bne	1b

	adr	r5, probe_start		@ r5 = position
	ldr	r6, probe_image_size
	add	r6, r5, r6		@ r6 = end
	adr	r7, probe_image_crc	@ zero word
	ldr	r8, [r5, #16]
	add	r8, r5, r8		@ scratch start
	ldr	r9, [r5, #20]
	add	r9, r5, r9		@ scratch end
	mvn	r0, #0			@ crc
3:	cmp	r5, r6
	bhs	5f
	mov	r1, #0
	cmp	r5, r7
	blo	4f
	add	r2, r7, #4
	cmp	r5, r2
	blo	41f
4:	cmp	r5, r8
	blo	40f
	cmp	r5, r9
	blo	41f
40:	ldrb	r1, [r5]
41:	eor	r1, r1, r0
	and	r1, r1, #0xff
	ldr	r1, [r4, r1, lsl #2]
	eor	r0, r1, r0, lsr #8
	add	r5, r5, #1
	b	3b
5:	mvn	r0, r0
	ldr	r1, probe_image_crc
	cmp	r0, r1
	moveq	r0, #1
	movne	r0, #0
	ldmfd	sp!, {r4-r9, pc}

crc_poly:
	.word	0xedb88320

text_head:	.asciz	"TOVAK-PROBE"
text_size:	.asciz	" size="
text_crc_ok:	.asciz	" crc=ok"
text_crc_bad:	.asciz	" crc=bad"
	.p2align 2
/* {offset in the saved area, name padded to 11 bytes} */
field_table:
	.byte 0;  .ascii " r0=\0\0\0\0\0\0\0"
	.byte 4;  .ascii " r1=\0\0\0\0\0\0\0"
	.byte 8;  .ascii " r2=\0\0\0\0\0\0\0"
	.byte 12; .ascii " cpsr=\0\0\0\0\0"
	.byte 16; .ascii " sctlr=\0\0\0\0"
	.byte 20; .ascii " hsctlr=\0\0\0"
	.byte 24; .ascii " hvbar=\0\0\0\0"
	.byte 28; .ascii " pc=\0\0\0\0\0\0\0"
	.byte 40; .ascii " dtmagic=\0\0"
	.byte 32; .ascii " ccnt=\0\0\0\0\0"
	.byte 0xff
	.p2align 2
exit_block:
	.word	ADP_STOPPED_APPLICATION_EXIT
	.word	0

/* Scratch: written at run time, counted as zeros by the CRC. */
	.p2align 4
probe_scratch_start:
saved_r0:
	.space	64			@ r0 r1 r2 cpsr sctlr hsctlr hvbar pc ccnt ccnt_valid dtmagic
report_buffer:
	.space	256
crc_table:
	.space	1024
	.space	512
probe_stack_top:
probe_scratch_end:

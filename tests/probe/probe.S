/*
 * The probe kernel: the payload the tests boot. It records the state it
 * was entered in, checks its own decompressed image against the CRC32 the
 * build stored in its header, prints one report line through semihosting
 * and stops QEMU with a status (0: image intact, 3: CRC mismatch).
 * Built with PROBE_FLAG_WAIT in its header flags, it prints
 * "TOVAK-PROBE-WAIT" after the report instead and spins with IRQ and FIQ
 * masked, so that a test can read memory through the QEMU monitor.
 * Built with PROBE_FLAG_DRAW as well, it first looks for the framebuffer
 * record the way a kernel would and draws a test pattern on the screen it
 * describes (see draw_framebuffer).
 *
 * Report (one line, fields space-separated, values hex):
 *   TOVAK-PROBE r0= r1= r2= cpsr= sctlr= hsctlr= hvbar= pc= dtmagic=
 *               ccnt= midr= pgd= pgdok= pgdrun= pgdruns= hcr= hstr= hcptr=
 *               fb= dacr= size= crc=ok|bad
 * hsctlr, hvbar, hcr, hstr and hcptr are read only in HYP mode, ccnt
 * (the PMU cycle counter) only on Cortex-A processors, fb (the base of the
 * framebuffer drawn on) only by a drawing probe that found a 32-bit
 * framebuffer, dacr (the domain access control the boot image left) only
 * where the processor has an MMU (before ARMv7: any; ARMv7: a VMSA in
 * ID_MMFR0); otherwise they read as "-".
 *
 * pgd, pgdok and pgdrun describe the section page directory that the boot
 * image leaves in the 16 KiB below the kernel when it ran with the MMU on
 * (whatever lies there otherwise): pgd is the descriptor of the first
 * section of the cacheable window (the directory's address rounded down to
 * 256 KiB), pgdok is 1 when all 4096 entries have the expected form (see
 * check_page_directory), pgdrun is the base of the first cacheable section
 * outside the window, "-" when there is none, and pgdruns the number of
 * such sections.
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
	.equ	PROBE_FLAG_WAIT, 1	@ after the report: print text_wait and spin
	.equ	PROBE_FLAG_DRAW, 2	@ before the report: draw on the framebuffer
	.equ	FDT_MAGIC, 0xd00dfeed
	.equ	FDT_BEGIN_NODE, 1
	.equ	FDT_PROP, 3
	.equ	FDT_END, 9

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
probe_flags:
	.word	0			@ filled by the build: PROBE_FLAG_* bits

probe_entry:
	str	r0, saved_r0
	adrl	r0, saved_r0
	str	r1, [r0, #4]
	str	r2, [r0, #8]
	mrs	r1, cpsr
	str	r1, [r0, #12]
	mrc	p15, 0, r1, c1, c0, 0	@ SCTLR
	str	r1, [r0, #16]
	adr	r1, probe_start
	str	r1, [r0, #28]		@ entry address
	/* Fields that this processor may not have print as "-" (bit = offset / 4). */
	mov	r3, #((1 << (20 / 4)) | (1 << (24 / 4)) | (1 << (32 / 4)))
	orr	r3, r3, #(1 << (56 / 4))
	orr	r3, r3, #((1 << (64 / 4)) | (1 << (68 / 4)) | (1 << (72 / 4)))
	orr	r3, r3, #(1 << (76 / 4))
	str	r3, [r0, #36]		@ missing fields
	mrc	p15, 0, r1, c0, c0, 0	@ MIDR
	str	r1, [r0, #44]

	/* The PMU cycle counter exists on the Cortex-A processors. */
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
	ldr	r3, [r0, #36]
	bic	r3, r3, #(1 << (32 / 4))
	str	r3, [r0, #36]
1:
	ldr	r1, [r0, #44]		@ MIDR
	bl	read_dacr
	/* HYP mode: the HYP system control register and vector base. */
	ldr	r1, [r0, #12]
	and	r1, r1, #0x1f
	cmp	r1, #MODE_HYP
	bne	2f
	mrc	p15, 4, r1, c1, c0, 0	@ HSCTLR
	str	r1, [r0, #20]
	mrc	p15, 4, r1, c12, c0, 0	@ HVBAR
	str	r1, [r0, #24]
	mrc	p15, 4, r1, c1, c1, 0	@ HCR
	str	r1, [r0, #64]
	mrc	p15, 4, r1, c1, c1, 3	@ HSTR
	str	r1, [r0, #68]
	mrc	p15, 4, r1, c1, c1, 2	@ HCPTR
	str	r1, [r0, #72]
	ldr	r3, [r0, #36]
	bic	r3, r3, #((1 << (20 / 4)) | (1 << (24 / 4)))
	bic	r3, r3, #((1 << (64 / 4)) | (1 << (68 / 4)) | (1 << (72 / 4)))
	str	r3, [r0, #36]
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

	bl	check_page_directory
	ldr	r0, probe_flags
	tst	r0, #PROBE_FLAG_DRAW
	blne	draw_framebuffer
	bl	check_image_crc		@ r0 = 1 when intact
	mov	r10, r0

	/* The report. */
	adrl	r9, saved_r0
	adrl	r4, report_buffer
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
	ldr	r0, [r9, #36]		@ missing fields
	mov	r1, r6, lsr #2
	mov	r2, #1
	tst	r0, r2, lsl r1
	bne	5f
	ldr	r0, [r9, r6]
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
	adrl	r1, report_buffer
	svc	#0x123456

	/* A waiting probe stays alive, interrupts masked, for a harness that
	   reads memory through the QEMU monitor and then ends the run. */
	ldr	r0, probe_flags
	tst	r0, #PROBE_FLAG_WAIT
	beq	8f
	mov	r0, #SYS_WRITE0
	adrl	r1, text_wait
	svc	#0x123456
	mrs	r0, cpsr
	orr	r0, r0, #0xc0
	msr	cpsr_c, r0
71:	b	71b
8:

	adr	r1, exit_block
	mov	r0, #3
	cmp	r10, #0
	movne	r0, #0
	str	r0, [r1, #4]
	mov	r0, #SYS_EXIT_EXTENDED
	svc	#0x123456
7:	b	7b

/*
 * read_dacr: r0 = saved area, r1 = MIDR; records DACR at offset 80, or
 * marks it missing on an ARMv7 processor without a VMSA (a protection
 * unit: no DACR). Before ARMv7 c3 is read as it is (the write-buffer
 * bits on a protection-unit core). Uses r2, r3.
 */
read_dacr:
	and	r2, r1, #0x000f0000
	cmp	r2, #0x000f0000
	bne	1f
	mrc	p15, 0, r2, c0, c1, 4	@ ID_MMFR0
	tst	r2, #0xf		@ VMSA support
	bne	1f
	ldr	r3, [r0, #36]
	orr	r3, r3, #(1 << (80 / 4))
	str	r3, [r0, #36]
	mov	pc, lr
1:	mrc	p15, 0, r2, c3, c0, 0	@ DACR
	str	r2, [r0, #80]
	mov	pc, lr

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
 * check_page_directory: reads the 4096 section descriptors at (entry -
 * 16 KiB) rounded down to 16 KiB and records pgd, pgdok and pgdrun. The
 * expected form: entry i maps i MiB with full access in domain 0, its low
 * 20 bits either 0xc12 (uncached, bit 4 set) or 0xc00 | F, F being the
 * window's cache bits (0x0e or 0x1e, as the window's first entry shows);
 * the 256 entries of the window all carry F, and outside it at most two
 * consecutive entries do (the sections of the image's running code).
 */
check_page_directory:
	stmfd	sp!, {r4-r10, lr}
	adrl	r0, saved_r0
	mov	r3, #0
	str	r3, [r0, #48]		@ pgd
	str	r3, [r0, #52]		@ pgdok
	str	r3, [r0, #60]		@ pgdruns
	adr	r4, probe_start
	cmp	r4, #0x4000
	blo	9f
	sub	r4, r4, #0x4000
	mov	r4, r4, lsr #14
	mov	r4, r4, lsl #14		@ r4 = directory
	mov	r5, r4, lsr #18
	mov	r5, r5, lsl #18
	mov	r5, r5, lsr #20		@ r5 = index of the window's first section
	ldr	r6, [r4, r5, lsl #2]
	str	r6, [r0, #48]
	bic	r6, r6, #0xff000000
	bic	r6, r6, #0x00f00000	@ r6 = window's low bits
	mov	r1, #0xc00
	orr	r2, r1, #0x0e
	orr	r1, r1, #0x1e
	cmp	r6, r1
	cmpne	r6, r2
	bne	9f
	mov	r2, #0xc00
	orr	r2, r2, #0x12		@ r2 = uncached low bits
	mov	r7, #0			@ r7 = index
	mov	r9, #0			@ r9 = cacheable entries outside the window
1:	ldr	r8, [r4, r7, lsl #2]
	eor	r8, r8, r7, lsl #20	@ the low bits, when the base is right
	sub	r1, r7, r5
	cmp	r1, #256
	blo	3f
	cmp	r8, r2
	beq	4f
	cmp	r8, r6
	bne	9f
	cmp	r9, #0
	bne	2f
	mov	r1, r7, lsl #20
	str	r1, [r0, #56]		@ pgdrun
	ldr	r1, [r0, #36]
	bic	r1, r1, #(1 << (56 / 4))
	str	r1, [r0, #36]
	b	21f
2:	add	r1, r10, #1		@ must follow the previous one
	cmp	r1, r7
	bne	9f
21:	mov	r10, r7
	add	r9, r9, #1
	str	r9, [r0, #60]		@ pgdruns
	cmp	r9, #2
	bhi	9f
	b	4f
3:	cmp	r8, r6
	bne	9f
4:	add	r7, r7, #1
	cmp	r7, #4096
	bne	1b
	mov	r1, #1
	str	r1, [r0, #52]		@ pgdok
9:	ldmfd	sp!, {r4-r10, pc}

/*
 * check_image_crc: CRC32 over the whole image, with the CRC word and the
 * scratch area counted as zeros. Returns r0 = 1 when it matches.
 */
check_image_crc:
	stmfd	sp!, {r4-r9, lr}
	/* Byte-wise table in the scratch area. */
	adrl	r4, crc_table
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
text_wait:	.asciz	"TOVAK-PROBE-WAIT\n"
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
	.byte 44; .ascii " midr=\0\0\0\0\0"
	.byte 48; .ascii " pgd=\0\0\0\0\0\0"
	.byte 52; .ascii " pgdok=\0\0\0\0"
	.byte 56; .ascii " pgdrun=\0\0\0"
	.byte 60; .ascii " pgdruns=\0\0"
	.byte 64; .ascii " hcr=\0\0\0\0\0\0"
	.byte 68; .ascii " hstr=\0\0\0\0\0"
	.byte 72; .ascii " hcptr=\0\0\0\0"
	.byte 76; .ascii " fb=\0\0\0\0\0\0\0"
	.byte 80; .ascii " dacr=\0\0\0\0\0"
	.byte 0xff
	.p2align 2
exit_block:
	.word	ADP_STOPPED_APPLICATION_EXIT
	.word	0

/*
 * draw_framebuffer: finds the framebuffer record as a kernel would and
 * fills the screen it describes with four vertical bands, red, green,
 * blue and white, each channel at its full value where the record puts
 * it, so that a screen dump shows whether the record's base, size, line
 * length and channel layout are those of the real scanout. The way there:
 * the system table and the memory map named in the devicetree's /chosen,
 * the configuration table (its address translated back to a physical one
 * through the runtime descriptors of the map when the firmware has
 * switched to its virtual map), the entry under the record's GUID. Draws
 * nothing, and leaves fb "-", without a record or with a depth other
 * than 32.
 */
draw_framebuffer:
	stmfd	sp!, {r4-r11, lr}
	adrl	r11, saved_r0
	ldr	r4, [r11, #8]		@ r4 = devicetree
	ldr	r0, [r11, #40]
	ldr	r1, fdt_magic_word
	cmp	r0, r1
	bne	99f
	adrl	r9, chosen_values
	mov	r0, #0
	str	r0, [r9]
	str	r0, [r9, #4]
	str	r0, [r9, #8]
	str	r0, [r9, #12]
	add	r0, r4, #8
	bl	be32
	add	r5, r4, r0		@ r5 = structure block cursor
	add	r0, r4, #12
	bl	be32
	add	r6, r4, r0		@ r6 = strings block

	/* Every property of the tree: the four wanted names occur only in /chosen. */
1:	mov	r0, r5
	bl	be32
	add	r5, r5, #4
	cmp	r0, #FDT_BEGIN_NODE
	beq	2f
	cmp	r0, #FDT_PROP
	beq	3f
	cmp	r0, #FDT_END
	beq	6f
	bhi	99f			@ not a token: give up
	b	1b
2:	ldrb	r0, [r5], #1		@ the node's name, then padding to 4
	cmp	r0, #0
	bne	2b
	add	r5, r5, #3
	bic	r5, r5, #3
	b	1b
3:	mov	r0, r5
	bl	be32
	mov	r7, r0			@ r7 = value length
	add	r0, r5, #4
	bl	be32
	add	r8, r6, r0		@ r8 = property name
	add	r5, r5, #8		@ r5 = value
	adrl	r10, chosen_names
	mov	r12, #0			@ r12 = slot
4:	mov	r0, r8
	mov	r1, r10
	bl	same_text
	beq	5f
41:	ldrb	r0, [r10], #1		@ next name
	cmp	r0, #0
	bne	41b
	add	r12, r12, #4
	cmp	r12, #16
	bne	4b
	b	51f
5:	mov	r0, r5
	cmp	r7, #8			@ 64-bit values: the low word
	addeq	r0, r0, #4
	bl	be32
	str	r0, [r9, r12]
51:	add	r5, r5, r7
	add	r5, r5, #3
	bic	r5, r5, #3
	b	1b

	/* The system table's configuration table, then the record. */
6:	ldr	r4, [r9]		@ r4 = system table
	cmp	r4, #0
	beq	99f
	ldr	r5, [r4, #0x40]		@ r5 = entries
	ldr	r0, [r4, #0x44]
	bl	to_physical
	mov	r6, r0			@ r6 = entry
	adrl	r7, framebuffer_guid
	ldmia	r7, {r7, r8, r10, r12}
7:	subs	r5, r5, #1
	bmi	99f
	ldmia	r6!, {r0-r3}
	add	r6, r6, #4
	cmp	r0, r7
	cmpeq	r1, r8
	cmpeq	r2, r10
	cmpeq	r3, r12
	bne	7b
	ldr	r0, [r6, #-4]
	bl	to_physical
	mov	r4, r0			@ r4 = framebuffer record
	ldrh	r0, [r4, #0x16]
	cmp	r0, #32
	bne	99f

	/* The colour of each band from the channels' widths and shifts. */
	adrl	r9, band_colours
	mov	r5, #0			@ r5 = white
	mov	r6, #0			@ r6 = channel
8:	add	r0, r4, #0x26
	ldrb	r1, [r0, r6, lsl #1]	@ bits
	add	r0, r0, #1
	ldrb	r2, [r0, r6, lsl #1]	@ shift
	mov	r3, #1
	mov	r3, r3, lsl r1
	sub	r3, r3, #1
	mov	r3, r3, lsl r2
	str	r3, [r9, r6, lsl #2]
	orr	r5, r5, r3
	add	r6, r6, #1
	cmp	r6, #3
	bne	8b
	str	r5, [r9, #12]

	/* Row by row, four bands of a quarter of the width each. */
	ldr	r0, [r4, #0x18]
	str	r0, [r11, #76]		@ fb
	ldr	r1, [r11, #36]
	bic	r1, r1, #(1 << (76 / 4))
	str	r1, [r11, #36]
	mov	r10, r0			@ r10 = row
	ldrh	r5, [r4, #0x14]		@ r5 = rows left
	ldrh	r6, [r4, #0x12]		@ r6 = width
	ldrh	r7, [r4, #0x24]		@ r7 = line length
9:	subs	r5, r5, #1
	bmi	99f
	mov	r8, #0			@ r8 = band
10:	mul	r0, r8, r6
	mov	r0, r0, lsr #2		@ first pixel of the band
	add	r1, r8, #1
	mul	r2, r1, r6
	mov	r2, r2, lsr #2		@ its end
	ldr	r3, [r9, r8, lsl #2]
	add	r0, r10, r0, lsl #2
	add	r2, r10, r2, lsl #2
11:	cmp	r0, r2
	strlo	r3, [r0], #4
	blo	11b
	mov	r8, r1
	cmp	r8, #4
	bne	10b
	add	r10, r10, r7
	b	9b
99:	ldmfd	sp!, {r4-r11, pc}

/* be32: r0 = the big-endian word at address r0 (word-aligned); uses r1. */
be32:
	ldr	r0, [r0]
	eor	r1, r0, r0, ror #16
	bic	r1, r1, #0x00ff0000
	mov	r0, r0, ror #8
	eor	r0, r0, r1, lsr #8
	mov	pc, lr

/* same_text: Z set when the NUL-terminated texts at r0 and r1 are equal; uses r2, r3. */
same_text:
	ldrb	r2, [r0], #1
	ldrb	r3, [r1], #1
	cmp	r2, r3
	movne	pc, lr
	cmp	r2, #0
	bne	same_text
	mov	pc, lr

/*
 * to_physical: r0 = the physical address of r0, through the runtime
 * descriptors of the memory map named in /chosen that cover it; r0 itself
 * when none does. Uses r1-r3, r12 and the map's values in chosen_values.
 */
to_physical:
	stmfd	sp!, {r4-r6, lr}
	adrl	r4, chosen_values
	ldr	r1, [r4, #4]		@ descriptors
	ldr	r2, [r4, #8]
	add	r2, r1, r2		@ their end
	ldr	r3, [r4, #12]		@ descriptor size
	cmp	r3, #40
	blo	3f
1:	cmp	r1, r2
	bhs	3f
	ldr	r12, [r1, #36]		@ attribute, high word: bit 31 runtime
	tst	r12, #0x80000000
	beq	2f
	ldr	r12, [r1, #20]		@ virtual start, high word
	cmp	r12, #0
	bne	2f
	ldr	r12, [r1, #16]
	subs	r5, r0, r12		@ offset into the range
	blo	2f
	ldr	r6, [r1, #24]		@ pages
	cmp	r5, r6, lsl #12
	bhs	2f
	ldr	r0, [r1, #8]
	add	r0, r0, r5
	b	3f
2:	add	r1, r1, r3
	b	1b
3:	ldmfd	sp!, {r4-r6, pc}

fdt_magic_word:
	.word	FDT_MAGIC
/* TOVAK_EFI_FRAMEBUFFER_INFO_TABLE_GUID in memory order. */
framebuffer_guid:
	.word	0xe03fc20a
	.word	0x406e85dc
	.word	0xb54a0eb9
	.word	0x951d3702
chosen_names:
	.asciz	"tovak,uefi-system-table"
	.asciz	"tovak,uefi-mmap-start"
	.asciz	"tovak,uefi-mmap-size"
	.asciz	"tovak,uefi-mmap-desc-size"
	.p2align 2

/* Scratch: written at run time, counted as zeros by the CRC. */
	.p2align 4
probe_scratch_start:
saved_r0:
	.space	84			@ r0 r1 r2 cpsr sctlr hsctlr hvbar pc ccnt missing
					@ dtmagic midr pgd pgdok pgdrun pgdruns hcr hstr hcptr fb
					@ dacr
chosen_values:
	.space	16			@ draw_framebuffer: the four /chosen properties
band_colours:
	.space	16			@ draw_framebuffer: red, green, blue, white
report_buffer:
	.space	384
crc_table:
	.space	1024
	.space	512
probe_stack_top:
probe_scratch_end:

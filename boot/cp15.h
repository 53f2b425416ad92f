/*
 * The CP15 system registers and maintenance operations that the boot code
 * uses, each named once by its coprocessor encoding (coprocessor, opc1,
 * CRn, CRm, opc2), with the accessor macros
 *
 *	ldcopr	reg, SCTLR		@ reg = SCTLR
 *	stcopr	reg, SCTLR		@ SCTLR = reg
 *
 * A maintenance operation is a write: stcopr with the operation's name.
 * Some encodings mean different registers on processors with a memory
 * protection unit (PMSA) and with an MMU (VMSA); each meaning gets its own
 * name, and only routines of the matching processor family use it.
 *
 * Also the bit fields of SCTLR, of the first-level section descriptor and
 * of the identification registers that the routines test.
 */
#ifndef TOVAK_CP15_H
#define TOVAK_CP15_H

/* Identification. */
#define MIDR			p15, 0, c0, c0, 0	/* main ID */
#define CTR			p15, 0, c0, c0, 1	/* cache type */
#define ID_MMFR0		p15, 0, c0, c1, 4	/* memory model feature 0 */
#define ID_MMFR1		p15, 0, c0, c1, 5	/* memory model feature 1 */

/* System control and the VMSA translation registers. */
#define SCTLR			p15, 0, c1, c0, 0
#define TTBR0			p15, 0, c2, c0, 0
#define TTBCR			p15, 0, c2, c0, 2
#define DACR			p15, 0, c3, c0, 0

/* HYP mode (ARMv7 with the virtualization extensions). */
#define HSCTLR			p15, 4, c1, c0, 0
#define HVBAR			p15, 4, c12, c0, 0
#define HCR			p15, 4, c1, c1, 0	/* hyp configuration */
#define HDCR			p15, 4, c1, c1, 1	/* hyp debug configuration */
#define HCPTR			p15, 4, c1, c1, 2	/* hyp coprocessor traps */
#define HSTR			p15, 4, c1, c1, 3	/* hyp system register traps */
#define VPIDR			p15, 4, c0, c0, 0	/* MIDR as SVC mode reads it */
#define VMPIDR			p15, 4, c0, c0, 5	/* MPIDR as SVC mode reads it */
#define MPIDR			p15, 0, c0, c0, 5	/* multiprocessor affinity */
#define ID_PFR1			p15, 0, c0, c1, 1	/* processor feature 1 */
#define ICC_HSRE		p15, 4, c12, c9, 5	/* GIC system-register enable, HYP */
#define ICH_HCR			p15, 4, c12, c11, 0	/* GIC virtual interface control */

/*
 * Protection unit of the ARM740T, ARM940T and ARM946E-S: region 7's base
 * and size, and the per-region cacheable, bufferable and access-permission
 * bits (one bit, or two bits for the permissions, per region).
 */
#define PMSA_DATA_CACHEABLE	p15, 0, c2, c0, 0
#define PMSA_INSN_CACHEABLE	p15, 0, c2, c0, 1
#define PMSA_DATA_BUFFERABLE	p15, 0, c3, c0, 0
#define PMSA_DATA_ACCESS	p15, 0, c5, c0, 0
#define PMSA_INSN_ACCESS	p15, 0, c5, c0, 1
#define PMSA_REGION7_DATA	p15, 0, c6, c7, 0
#define PMSA_REGION7_INSN	p15, 0, c6, c7, 1

/* Cache, write-buffer and barrier operations (c7). */
#define ARM74X_CACHE_INVALIDATE	p15, 0, c7, c0, 0	/* ARM740T unified cache */
#define ICIALLU			p15, 0, c7, c5, 0	/* invalidate whole I-cache */
#define CP15ISB			p15, 0, c7, c5, 4	/* instruction barrier */
#define BPIALL			p15, 0, c7, c5, 6	/* invalidate branch predictors */
#define DCIALL			p15, 0, c7, c6, 0	/* invalidate whole D-cache */
#define IDCIALL			p15, 0, c7, c7, 0	/* invalidate I- and D-cache */
/* Data synchronization barrier; the write-buffer drain before ARMv6. */
#define CP15DSB			p15, 0, c7, c10, 4
#define DCCIALL			p15, 0, c7, c14, 0	/* clean+invalidate whole D-cache */
#define DCCIMVAC		p15, 0, c7, c14, 1	/* clean+invalidate line by address */
#define DCCI_INDEX		p15, 0, c7, c14, 2	/* clean+invalidate line by index */
#define DC_TEST_CLEAN_INV	p15, 0, c7, c14, 3	/* test, clean and invalidate */
#define UCCIALL			p15, 0, c7, c15, 0	/* clean+invalidate unified cache */

/* TLB maintenance (c8). */
#define TLBIALL			p15, 0, c8, c7, 0	/* invalidate whole unified TLB */

/* SCTLR bits. */
#define SCTLR_M			(1 << 0)	/* MMU or protection unit on */
#define SCTLR_A			(1 << 1)	/* alignment fault checking */
#define SCTLR_C			(1 << 2)	/* data (or unified) cache on */
#define SCTLR_W			(1 << 3)	/* write buffer on; reads as one on ARMv7 */
#define SCTLR_P			(1 << 4)	/* 32-bit exception handlers; reads as one later */
#define SCTLR_D			(1 << 5)	/* 32-bit data address space; reads as one later */
#define SCTLR_CP15BEN		(1 << 5)	/* ARMv7: the same bit enables the CP15 barriers */
#define SCTLR_I			(1 << 12)	/* instruction cache on */
#define SCTLR_RR		(1 << 14)	/* round-robin cache replacement */
#define SCTLR_U			(1 << 22)	/* ARMv6 unaligned access model */
#define SCTLR_TRE		(1 << 28)	/* TEX remap */

/* First-level section descriptor (short-descriptor format). */
#define SECTION_TYPE		(1 << 1)
#define SECTION_B		(1 << 2)	/* bufferable */
#define SECTION_C		(1 << 3)	/* cacheable */
#define SECTION_BIT4		(1 << 4)	/* execute-never on ARMv7; must be one before */
#define SECTION_AP_FULL		(3 << 10)	/* full access */
#define SECTION_SHIFT		20		/* 1 MiB sections */

/* TTBCR fields cleared for short descriptors and a single table. */
#define TTBCR_EAE		0x80000000
#define TTBCR_PD0		(1 << 4)
#define TTBCR_N_MASK		0x7

/* Domain access: all sixteen domains manager; domain 0 client, others manager. */
#define DACR_ALL_MANAGER	0xffffffff
#define DACR_DOMAIN0_CLIENT	0xfffffffd

/* Fields of the identification registers. */
#define ID_MMFR0_VMSA_MASK	0xf		/* bits 3:0: VMSA support */
#define ID_MMFR1_L1_WHOLE_MASK	0x000f0000	/* bits 19:16: whole-cache maintenance */
#define CTR_V7_DMINLINE_SHIFT	16		/* log2 of words in the smallest D line */
#define CTR_V4_DSIZE_SHIFT	18		/* D-cache size field (bits 20:18) */
#define CTR_V4_DSIZE_MASK	0x7
#define CTR_V4_DM_BIT		(1 << 14)	/* size multiplier: 1.5 */
#define CTR_V4_DLEN_SHIFT	12		/* D-cache line length (bits 13:12) */
#define CTR_V4_DLEN_MASK	0x3

#ifdef __ASSEMBLER__

	/* reg = the system register named by the encoding. */
	.macro ldcopr reg, coproc, opc1, crn, crm, opc2
	mrc	\coproc, \opc1, \reg, \crn, \crm, \opc2
	.endm

	/* The system register (or maintenance operation) = reg. */
	.macro stcopr reg, coproc, opc1, crn, crm, opc2
	mcr	\coproc, \opc1, \reg, \crn, \crm, \opc2
	.endm

#endif
#endif

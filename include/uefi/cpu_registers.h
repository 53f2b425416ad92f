/*
 * The stub's seam to the processor's own registers: the processor status
 * word and the three CP15 registers that the stub reads for its mode and
 * MMU report and for the long-descriptor check. The stub never writes
 * them. In the image the reads are single instructions
 * (uefi/core/cpu_registers.S); the host tests link a fake that returns
 * values a test sets.
 */
#ifndef TOVAK_UEFI_CPU_REGISTERS_H
#define TOVAK_UEFI_CPU_REGISTERS_H

#include <stdint.h>

/*
 * The register bits the stub tests. boot/cp15.h names the same bits for
 * the assembly, as macros of the same names and values; a file that
 * includes both gets those.
 */
#ifndef SCTLR_M
/* SCTLR and HSCTLR: bit 0 (M) is set while the MMU is on. */
constexpr uint32_t SCTLR_M = 0x1;
#endif
#ifndef ID_MMFR0_VMSA_MASK
/* ID_MMFR0 bits [3:0]: the VMSA support level; 5 and above have long descriptors. */
constexpr uint32_t ID_MMFR0_VMSA_MASK = 0xf;
#endif

extern "C" {

uint32_t read_cpsr(void);
/* The PL1 system control register. */
uint32_t read_sctlr(void);
/* The HYP system control register: readable only in HYP mode (CPSR mode 0x1a). */
uint32_t read_hsctlr(void);
/* Memory model feature register 0. */
uint32_t read_id_mmfr0(void);

}

#endif

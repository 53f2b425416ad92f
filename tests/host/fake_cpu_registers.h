// The host side of the stub's register seam (include/uefi/cpu_registers.h):
// the read functions return what a test stores here. FakeFirmware's
// constructor resets them to a Cortex-A15 entered by EDK2: SVC mode, MMU
// on, long descriptors supported.

#ifndef TOVAK_TESTS_FAKE_CPU_REGISTERS_H
#define TOVAK_TESTS_FAKE_CPU_REGISTERS_H

#include <cstdint>

namespace fake {

struct CpuRegisters {
	uint32_t cpsr;
	uint32_t sctlr;
	uint32_t hsctlr;
	uint32_t id_mmfr0;
	// Reads so far; an HSCTLR read outside HYP mode would be an undefined
	// instruction on the processor and is counted apart.
	int cpsr_reads;
	int sctlr_reads;
	int hsctlr_reads;
	int id_mmfr0_reads;
	int hsctlr_reads_outside_hyp;
};

extern CpuRegisters cpu;

void reset_cpu_registers();

}  // namespace fake

#endif

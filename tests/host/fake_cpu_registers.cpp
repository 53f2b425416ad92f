// Fake register reads for the host tests (fake_cpu_registers.h).

#include "fake_cpu_registers.h"

#include "boot_layout.h"
#include "uefi/cpu_registers.h"

namespace fake {

CpuRegisters cpu;

void reset_cpu_registers()
{
	cpu = CpuRegisters{};
	cpu.cpsr = 0x600001d3;      // SVC, IRQ and FIQ masked
	cpu.sctlr = 0x00c5187d;     // MMU and caches on
	cpu.hsctlr = 0;
	cpu.id_mmfr0 = 0x10201105;  // VMSAv7 with long descriptors
}

}  // namespace fake

extern "C" {

uint32_t read_cpsr(void)
{
	++fake::cpu.cpsr_reads;
	return fake::cpu.cpsr;
}

uint32_t read_sctlr(void)
{
	++fake::cpu.sctlr_reads;
	return fake::cpu.sctlr;
}

uint32_t read_hsctlr(void)
{
	++fake::cpu.hsctlr_reads;
	if ((fake::cpu.cpsr & PSR_MODE_MASK) != PSR_MODE_HYP)
		++fake::cpu.hsctlr_reads_outside_hyp;
	return fake::cpu.hsctlr;
}

uint32_t read_id_mmfr0(void)
{
	++fake::cpu.id_mmfr0_reads;
	return fake::cpu.id_mmfr0;
}

}

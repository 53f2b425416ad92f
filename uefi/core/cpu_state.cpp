// The processor state at the start of the boot sequence and just before
// the hand-over, kept in one record that the kernel finds as a
// configuration table; and the refusal of a processor without
// long-descriptor translation, which the kernel is built for.

#include "boot_layout.h"
#include "efi/boot_services.h"
#include "efi/tovak_tables.h"
#include "uefi/console.h"
#include "uefi/cpu_registers.h"
#include "uefi/cpu_state.h"
#include "uefi/firmware.h"

extern "C" {
__attribute__((section(".data.installed_boot_cpu_state")))
boot_cpu_state *installed_boot_cpu_state = nullptr;
}

namespace {

bool in_hyp_mode(uint32_t cpsr)
{
	return (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP;
}

// The control register of the mode that cpsr names.
uint32_t read_control_register(uint32_t cpsr)
{
	return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr();
}

// VMSAv7 with long descriptors: levels 5 to 7 of ID_MMFR0[3:0].
bool has_long_descriptors(uint32_t id_mmfr0)
{
	uint32_t vmsa = id_mmfr0 & ID_MMFR0_VMSA_MASK;
	return vmsa >= 5 && vmsa <= 7;
}

}  // namespace

extern "C" {

EFI_STATUS check_cpu_and_install_state_table(void)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	const uint32_t cpsr = read_cpsr();
	const uint32_t control = read_control_register(cpsr);
	log_printf(LOG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
		   (control & SCTLR_M) ? "en" : "dis");

	EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(boot_cpu_state),
					     reinterpret_cast<VOID **>(&installed_boot_cpu_state));
	if (EFI_ERROR(status)) {
		log_printf(LOG_ERROR "ERROR: allocate_pool() failed\n");
		return status;
	}
	// The hand-over words stay 0 until the hand-over fills them, so the
	// kernel never reads what the pool held before.
	boot_cpu_state *state = installed_boot_cpu_state;
	*state = boot_cpu_state{};
	state->cpsr_at_entry = cpsr;
	state->sctlr_at_entry = control;

	status = bs->InstallConfigurationTable(&TOVAK_EFI_BOOT_CPU_STATE_TABLE_GUID, state);
	if (EFI_ERROR(status)) {
		log_printf(LOG_ERROR "ERROR: install_configuration_table() failed\n");
		bs->FreePool(state);
		installed_boot_cpu_state = nullptr;
		return status;
	}

	if (has_long_descriptors(read_id_mmfr0()))
		return EFI_SUCCESS;

	log_printf(LOG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
	bs->InstallConfigurationTable(&TOVAK_EFI_BOOT_CPU_STATE_TABLE_GUID, nullptr);
	bs->FreePool(state);
	installed_boot_cpu_state = nullptr;
	return EFI_UNSUPPORTED;
}

void record_cpu_state_before_handoff(void)
{
	// Boot services are gone: registers and the record only.
	const uint32_t cpsr = read_cpsr();
	installed_boot_cpu_state->cpsr_at_handoff = cpsr;
	installed_boot_cpu_state->sctlr_at_handoff = read_control_register(cpsr);
}

}

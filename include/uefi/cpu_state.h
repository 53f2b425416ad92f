/*
 * The processor state in which the firmware runs the stub, published for
 * the kernel as the boot_cpu_state configuration table, and the check that
 * the processor offers long-descriptor translation (LPAE), which the kernel
 * needs.
 */
#ifndef TOVAK_UEFI_CPU_STATE_H
#define TOVAK_UEFI_CPU_STATE_H

#include <stddef.h>
#include <stdint.h>

#include "efi/types.h"

/* The control register is HSCTLR in HYP mode, else SCTLR. */
struct boot_cpu_state {
	uint32_t cpsr_at_entry;
	uint32_t sctlr_at_entry;
	uint32_t cpsr_at_handoff;   /* 0 until record_cpu_state_before_handoff */
	uint32_t sctlr_at_handoff;
};

static_assert(sizeof(boot_cpu_state) == 16, "boot_cpu_state is four words");
static_assert(offsetof(boot_cpu_state, cpsr_at_handoff) == 8, "boot_cpu_state layout");

extern "C" {

/* The installed record, or NULL. */
extern boot_cpu_state *installed_boot_cpu_state;

/*
 * Reports mode and MMU state, installs the record with the entry state and
 * checks for LPAE. Any status other than EFI_SUCCESS ends the boot; the
 * table is then removed and its record freed (or it was never installed).
 */
EFI_STATUS check_cpu_and_install_state_table(void);
/* Records the state once more, after the exit from boot services. */
void record_cpu_state_before_handoff(void);

}

#endif

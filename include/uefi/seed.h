/* Random bytes for the kernel's entropy pool, as a configuration table. */
#ifndef TOVAK_UEFI_SEED_H
#define TOVAK_UEFI_SEED_H

#include "efi/types.h"

extern "C" {

/* EFI_SUCCESS when the table was installed; no failure stops the boot. */
EFI_STATUS install_entropy_seed_table(void);

}

#endif

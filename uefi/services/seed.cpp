// The entropy seed table. Not offered yet: nothing is installed.

#include "uefi/seed.h"

extern "C" EFI_STATUS install_entropy_seed_table(void)
{
	return EFI_UNSUPPORTED;
}

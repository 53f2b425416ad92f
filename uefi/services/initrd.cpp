// The initial RAM disk. Not offered yet: the kernel starts without one.

#include "uefi/initrd.h"

extern "C" EFI_STATUS acquire_initrd(EFI_LOADED_IMAGE_PROTOCOL *, uint32_t, uint32_t,
				     initrd_location_table **)
{
	return EFI_SUCCESS;
}

// Files named on the command line. Not offered yet: every request finds
// nothing to load.

#include "uefi/load_files.h"

extern "C" EFI_STATUS load_files_from_command_line(EFI_LOADED_IMAGE_PROTOCOL *, const CHAR16 *,
						   uint32_t, uint32_t, uint32_t, uint32_t *address,
						   uint32_t *size)
{
	*address = 0;
	*size = 0;
	return EFI_NOT_READY;
}

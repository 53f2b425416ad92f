// The host build's form of the one-instruction branch that opens the UEFI
// stub in the image (uefi/services/framebuffer_branch.S): it passes the
// call on and adds nothing.

#include "uefi/graphics.h"

extern "C" framebuffer_info *create_framebuffer_info_table_branch(void)
{
	return create_framebuffer_info_table();
}

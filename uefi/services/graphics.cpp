// Graphics output. Not offered yet: no framebuffer record is made, so the
// kernel finds none.

#include "uefi/graphics.h"

extern "C" {

framebuffer_info *create_framebuffer_info_table(void)
{
	return nullptr;
}

EFI_STATUS configure_graphics_output(framebuffer_info *, const EFI_GUID *, uint32_t)
{
	return EFI_UNSUPPORTED;
}

void release_framebuffer_info_table(framebuffer_info *)
{
}

}

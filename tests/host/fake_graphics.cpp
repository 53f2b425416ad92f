// The Graphics Output fake (fake_graphics.h).

#include "fake_graphics.h"

#include <string>

namespace fake {

namespace {

// Serves a list of display modes through a Graphics Output table whose callbacks cast This back to
// the GraphicsOutput that holds it. The constructor wires the table to the object's own mode and
// info, so a caller reading protocol.Mode sees what select last stored. The constructor and
// SetMode both go through select, which keeps the mode number, the info and the framebuffer range
// in step for a number within the list. QueryMode reads the list and leaves the mode in force
// alone.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION information(const GraphicsMode &m)
{
	EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
	info.Version = 0;
	info.HorizontalResolution = m.width;
	info.VerticalResolution = m.height;
	info.PixelFormat = m.format;
	info.PixelInformation = m.masks;
	info.PixelsPerScanLine = m.pixels_per_line;
	return info;
}

EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 n, UINTN *size,
		      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
	GraphicsOutput *gop = reinterpret_cast<GraphicsOutput *>(self);
	FakeFirmware *fw = FakeFirmware::current();
	EFI_STATUS status;
	if (fw->enter("GOP.QueryMode", "mode=" + std::to_string(n), &status, true))
		return status;
	// Checked before the allocation, so a rejected call takes no pool and leaves both outputs
	// untouched. With three modes, n = 3 is the first refused.
	if (!size || !info || n >= gop->modes.size())
		return EFI_INVALID_PARAMETER;
	// Straight to the fake's pool service: the stub's own calls stay the
	// only AllocatePool calls in the log.
	VOID *pool = nullptr;
	status = fw->AllocatePool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), &pool);
	if (EFI_ERROR(status))
		return status;
	*static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(pool) = information(gop->modes[n]);
	*info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(pool);
	*size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
	return EFI_SUCCESS;
}

EFI_STATUS set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 n)
{
	GraphicsOutput *gop = reinterpret_cast<GraphicsOutput *>(self);
	EFI_STATUS status;
	if (FakeFirmware::current()->enter("GOP.SetMode", "mode=" + std::to_string(n), &status, true))
		return status;
	if (n >= gop->modes.size())
		return EFI_UNSUPPORTED;
	gop->select(n);
	return EFI_SUCCESS;
}

EFI_STATUS blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *, EFI_GRAPHICS_OUTPUT_BLT_OPERATION,
	       UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN)
{
	FakeFirmware::current()->misuse("GOP.Blt is not for the stub");
	return EFI_UNSUPPORTED;
}

}  // namespace

GraphicsMode mode_of(uint32_t width, uint32_t height, EFI_GRAPHICS_PIXEL_FORMAT format, uint64_t base,
		     uint32_t pixels_per_line)
{
	return GraphicsMode{width, height, format, {}, pixels_per_line ? pixels_per_line : width, base};
}

GraphicsMode bitmask_mode(uint32_t width, uint32_t height, EFI_PIXEL_BITMASK masks, uint64_t base,
			  uint32_t pixels_per_line)
{
	return GraphicsMode{width, height, PixelBitMask, masks, pixels_per_line ? pixels_per_line : width, base};
}

GraphicsOutput::GraphicsOutput(std::vector<GraphicsMode> list, uint32_t current)
	: protocol(), mode(), info(), modes(std::move(list))
{
	protocol.QueryMode = query_mode;
	protocol.SetMode = set_mode;
	protocol.Blt = blt;
	// This and mode.Info point into the object itself; a memberwise copy would still refer to the
	// original's fields.
	protocol.Mode = &mode;
	mode.MaxMode = static_cast<UINT32>(modes.size());
	mode.Info = &info;
	mode.SizeOfInfo = sizeof(info);
	select(current);
}

void GraphicsOutput::select(uint32_t n)
{
	mode.Mode = n;
	// A number past the list is still stored, but info and the framebuffer fields keep their
	// former values, which are zero when the constructor is the caller.
	if (n >= modes.size())
		return;
	info = information(modes[n]);
	mode.FrameBufferBase = modes[n].base;
	// Four bytes a pixel, over whole scan lines with their padding: 768 lines of 1376 pixels give
	// 1376 * 768 * 4 = 4227072 bytes, even if only 1366 pixels are visible.
	mode.FrameBufferSize = modes[n].pixels_per_line * modes[n].height * 4;
}

EFI_HANDLE GraphicsOutput::install_on_new_handle(FakeFirmware &fw, bool console_out)
{
	EFI_HANDLE handle = fw.new_handle();
	fw.install(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &protocol);
	if (console_out)
		fw.install(handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
	return handle;
}

}  // namespace fake

// A Graphics Output instance for the host tests: a list of modes, the mode
// in force, and the framebuffer base of each mode. QueryMode hands out its
// Info as a pool of the fake firmware, so the leak check sees every one
// that is not given back. Its calls log themselves among the firmware's
// ("GOP.QueryMode", "GOP.SetMode"), where fail() reaches them too.

#ifndef TOVAK_TESTS_FAKE_GRAPHICS_H
#define TOVAK_TESTS_FAKE_GRAPHICS_H

#include <cstdint>
#include <vector>

#include "efi/graphics_output.h"
#include "fake_firmware.h"

namespace fake {

struct GraphicsMode {
	uint32_t width;
	uint32_t height;
	EFI_GRAPHICS_PIXEL_FORMAT format;
	EFI_PIXEL_BITMASK masks;
	uint32_t pixels_per_line;
	uint64_t base;
};

// A 32-bit mode of the format, pixels_per_line = width unless given.
GraphicsMode mode_of(uint32_t width, uint32_t height, EFI_GRAPHICS_PIXEL_FORMAT format,
		     uint64_t base = 0x80000000, uint32_t pixels_per_line = 0);
// A PixelBitMask mode.
GraphicsMode bitmask_mode(uint32_t width, uint32_t height, EFI_PIXEL_BITMASK masks,
			  uint64_t base = 0x80000000, uint32_t pixels_per_line = 0);

// The protocol table comes first, so the This pointer is the fake.
struct GraphicsOutput {
	EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
	EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
	EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;  // of the mode in force
	std::vector<GraphicsMode> modes;

	GraphicsOutput(std::vector<GraphicsMode> list, uint32_t current);
	GraphicsOutput(const GraphicsOutput &) = delete;
	GraphicsOutput &operator=(const GraphicsOutput &) = delete;

	// A new handle of fw carrying this instance and, when console_out, the
	// firmware's console-output marker.
	EFI_HANDLE install_on_new_handle(FakeFirmware &fw, bool console_out = false);
	uint32_t current() const { return mode.Mode; }
	// Makes mode n the one in force, as SetMode does.
	void select(uint32_t n);
};

}  // namespace fake

#endif

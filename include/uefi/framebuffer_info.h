/*
 * framebuffer_info: the 64-byte record that tells the kernel where its
 * screen lies and how its pixels are laid out, in the kernel's
 * screen-information layout. Packed, every number little-endian; every
 * byte that no field names is 0.
 */
#ifndef TOVAK_UEFI_FRAMEBUFFER_INFO_H
#define TOVAK_UEFI_FRAMEBUFFER_INFO_H

#include <stddef.h>
#include <stdint.h>

/* video_type of a linear framebuffer set up by UEFI firmware. */
constexpr uint8_t FRAMEBUFFER_VIDEO_TYPE_EFI = 0x70;
/* capabilities: bit 0 is always set; bit 1 says base_high is in use. */
constexpr uint32_t FRAMEBUFFER_CAPABILITY_ALWAYS = 0x1;
constexpr uint32_t FRAMEBUFFER_CAPABILITY_BASE_HIGH = 0x2;

struct __attribute__((packed)) framebuffer_info {
	uint8_t zero_00[15];
	uint8_t video_type;
	uint16_t zero_10;
	uint16_t width;              /* pixels */
	uint16_t height;             /* lines */
	uint16_t depth;              /* bits per pixel */
	uint32_t base_low;           /* FrameBufferBase, low 32 bits */
	uint32_t framebuffer_bytes;  /* line_bytes times height */
	uint32_t zero_20;
	uint16_t line_bytes;         /* bytes per scan line, low 16 bits */
	uint8_t red_bits;
	uint8_t red_shift;
	uint8_t green_bits;
	uint8_t green_shift;
	uint8_t blue_bits;
	uint8_t blue_shift;
	uint8_t reserved_bits;
	uint8_t reserved_shift;
	uint8_t zero_2e[4];
	uint16_t pages;              /* 1 */
	uint16_t zero_34;
	uint32_t capabilities;
	uint32_t base_high;          /* FrameBufferBase, high 32 bits */
	uint16_t zero_3e;
};
static_assert(sizeof(framebuffer_info) == 64, "framebuffer_info layout");
static_assert(offsetof(framebuffer_info, video_type) == 0x0f, "framebuffer_info layout");
static_assert(offsetof(framebuffer_info, width) == 0x12, "framebuffer_info layout");
static_assert(offsetof(framebuffer_info, height) == 0x14, "framebuffer_info layout");
static_assert(offsetof(framebuffer_info, depth) == 0x16, "framebuffer_info layout");
static_assert(offsetof(framebuffer_info, base_low) == 0x18, "framebuffer_info layout");
static_assert(offsetof(framebuffer_info, framebuffer_bytes) == 0x1c, "framebuffer_info layout");
static_assert(offsetof(framebuffer_info, line_bytes) == 0x24, "framebuffer_info layout");
static_assert(offsetof(framebuffer_info, red_bits) == 0x26, "framebuffer_info layout");
static_assert(offsetof(framebuffer_info, reserved_shift) == 0x2d, "framebuffer_info layout");
static_assert(offsetof(framebuffer_info, pages) == 0x32, "framebuffer_info layout");
static_assert(offsetof(framebuffer_info, capabilities) == 0x36, "framebuffer_info layout");
static_assert(offsetof(framebuffer_info, base_high) == 0x3a, "framebuffer_info layout");

#endif

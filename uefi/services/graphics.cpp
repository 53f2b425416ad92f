// Graphics output: the framebuffer record that tells the kernel where and
// how to draw, and the display mode it describes. The record is installed
// zeroed first; configure_graphics_output then picks one Graphics Output
// instance (a console-output device when there is one), applies the
// "video=efifb:" request to it and fills the record with the mode finally
// in force. Graphics is optional: a request that cannot be met prints its
// error and the current mode stays.

#include <string.h>

#include "efi/boot_services.h"
#include "efi/graphics_output.h"
#include "efi/tovak_tables.h"
#include "uefi/console.h"
#include "uefi/firmware.h"
#include "uefi/framebuffer_info.h"
#include "uefi/graphics.h"
#include "uefi/key_wait.h"
#include "uefi/video_option.h"

namespace {

constexpr uint32_t list_key_wait_us = 10000000;

// What a request compares of one mode.
struct mode_summary {
	uint32_t width;
	uint32_t height;
	EFI_GRAPHICS_PIXEL_FORMAT format;
	uint8_t depth;  // bits_per_pixel
};

// A format the kernel can draw in without the firmware's help.
bool usable_format(EFI_GRAPHICS_PIXEL_FORMAT format)
{
	return format == PixelRedGreenBlueReserved8BitPerColor ||
	       format == PixelBlueGreenRedReserved8BitPerColor || format == PixelBitMask;
}

uint32_t area(const mode_summary &mode)
{
	return mode.width * mode.height;
}

mode_summary summarize(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info)
{
	return mode_summary{info->HorizontalResolution, info->VerticalResolution, info->PixelFormat,
			    bits_per_pixel(info->PixelFormat, info->PixelInformation)};
}

// QueryMode of mode number n; its Info goes back to the firmware as soon
// as it is summarized.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t n, mode_summary *mode)
{
	UINTN info_bytes = 0;
	EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
	if (EFI_ERROR(gop->QueryMode(gop, n, &info_bytes, &info)))
		return false;
	*mode = summarize(info);
	system_table->BootServices->FreePool(info);
	return true;
}

// The first instance whose current mode is usable and whose handle is a
// console-output device; else the first with a usable current mode.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_instance(const EFI_HANDLE *handles, uint32_t count,
					      const EFI_GUID *protocol)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	EFI_GRAPHICS_OUTPUT_PROTOCOL *first = nullptr;
	for (uint32_t i = 0; i < count; ++i) {
		EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
		if (EFI_ERROR(bs->HandleProtocol(handles[i], protocol, reinterpret_cast<VOID **>(&gop))))
			continue;
		if (!usable_format(gop->Mode->Info->PixelFormat))
			continue;
		VOID *marker = nullptr;
		if (!EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &marker)))
			return gop;
		if (!first)
			first = gop;
	}
	return first;
}

uint32_t mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current, uint32_t n)
{
	if (n == current)
		return current;
	if (n >= gop->Mode->MaxMode) {
		log_printf(LOG_ERROR "ERROR: Requested mode is invalid\n");
		return current;
	}
	mode_summary mode;
	if (!query_mode(gop, n, &mode)) {
		log_printf(LOG_ERROR "ERROR: Couldn't get mode information\n");
		return current;
	}
	if (!usable_format(mode.format)) {
		log_printf(LOG_ERROR "ERROR: Invalid PixelFormat\n");
		return current;
	}
	return n;
}

bool matches_resolution(const mode_summary &mode, const graphics_option_record &request)
{
	return mode.width == request.mode_or_width && mode.height == request.height &&
	       (request.pixel_format < 0 || static_cast<uint32_t>(request.pixel_format) == mode.format) &&
	       (request.depth == 0 || request.depth == mode.depth);
}

// The current mode when it fits (even when a lower number fits too), else
// the lowest usable mode that does.
uint32_t mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current,
			    const graphics_option_record &request)
{
	if (matches_resolution(summarize(gop->Mode->Info), request))
		return current;
	for (uint32_t n = 0; n < gop->Mode->MaxMode; ++n) {
		mode_summary mode;
		if (n == current || !query_mode(gop, n, &mode) || !usable_format(mode.format))
			continue;
		if (matches_resolution(mode, request))
			return n;
	}
	log_printf(LOG_ERROR "ERROR: Couldn't find requested mode\n");
	return current;
}

// The largest area, then the largest depth; on a full tie the earlier
// best stays, so the current mode wins, else the lowest number.
uint32_t mode_by_size(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current)
{
	mode_summary best = summarize(gop->Mode->Info);
	uint32_t best_number = current;
	for (uint32_t n = 0; n < gop->Mode->MaxMode; ++n) {
		mode_summary mode;
		if (n == current || !query_mode(gop, n, &mode) || !usable_format(mode.format))
			continue;
		if (area(mode) > area(best) || (area(mode) == area(best) && mode.depth > best.depth)) {
			best = mode;
			best_number = n;
		}
	}
	return best_number;
}

const char *format_word(EFI_GRAPHICS_PIXEL_FORMAT format)
{
	switch (format) {
	case PixelRedGreenBlueReserved8BitPerColor:
		return "rgb";
	case PixelBlueGreenRedReserved8BitPerColor:
		return "bgr";
	case PixelBitMask:
		return "";
	case PixelBltOnly:
		return "blt";
	default:
		return "xxx";
	}
}

// Shows every mode the instance answers for, then waits for a key or ten
// seconds. "%.0hhu" prints nothing for 0, so only a PixelBitMask mode
// shows a depth.
void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
	uint32_t current = gop->Mode->Mode;
	uint32_t max_mode = gop->Mode->MaxMode;
	log_printf("Available graphics modes are 0-%u\n", max_mode - 1);
	console_write_utf8("  * = current mode\n  - = unusable mode\n");
	for (uint32_t n = 0; n < max_mode; ++n) {
		mode_summary mode;
		if (!query_mode(gop, n, &mode))
			continue;
		unsigned int shown_depth = mode.format == PixelBitMask ? mode.depth : 0;
		log_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", n, n == current ? '*' : ' ',
			   usable_format(mode.format) ? ' ' : '-', mode.width, mode.height,
			   format_word(mode.format), shown_depth);
	}
	console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");

	EFI_INPUT_KEY key;
	EFI_STATUS status = wait_for_key_or_timeout(list_key_wait_us, &key);
	if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
		log_printf(LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
		system_table->BootServices->Stall(list_key_wait_us);
	}
}

// The mode that the request asks for; current when it asks for none, for
// the list, or for one that cannot be had.
uint32_t requested_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, const graphics_option_record &request)
{
	uint32_t current = gop->Mode->Mode;
	switch (request.kind) {
	case GRAPHICS_OPTION_MODE:
		return mode_by_number(gop, current, request.mode_or_width);
	case GRAPHICS_OPTION_RESOLUTION:
		return mode_by_resolution(gop, current, request);
	case GRAPHICS_OPTION_AUTO:
		return mode_by_size(gop, current);
	case GRAPHICS_OPTION_LIST:
		list_modes(gop);
		return current;
	default:
		return current;
	}
}

// The record of the mode in force: size, channels, line length and base.
void fill_record(framebuffer_info *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode)
{
	const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
	record->video_type = FRAMEBUFFER_VIDEO_TYPE_EFI;
	record->width = static_cast<uint16_t>(info->HorizontalResolution);
	record->height = static_cast<uint16_t>(info->VerticalResolution);

	if (info->PixelFormat == PixelBitMask) {
		const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
		decode_channel_mask(masks.RedMask, &record->red_shift, &record->red_bits);
		decode_channel_mask(masks.GreenMask, &record->green_shift, &record->green_bits);
		decode_channel_mask(masks.BlueMask, &record->blue_shift, &record->blue_bits);
		decode_channel_mask(masks.ReservedMask, &record->reserved_shift, &record->reserved_bits);
		uint32_t depth = record->red_bits + record->green_bits + record->blue_bits +
				 record->reserved_bits;
		record->depth = static_cast<uint16_t>(depth);
		record->line_bytes = static_cast<uint16_t>(info->PixelsPerScanLine * depth / 8);
	} else {
		// Red-green-blue has red in the lowest byte; every other format
		// that gets this far is laid out as blue-green-red.
		bool rgb = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
		record->red_bits = 8;
		record->red_shift = rgb ? 0 : 16;
		record->green_bits = 8;
		record->green_shift = 8;
		record->blue_bits = 8;
		record->blue_shift = rgb ? 16 : 0;
		record->reserved_bits = 8;
		record->reserved_shift = 24;
		record->depth = 32;
		record->line_bytes = static_cast<uint16_t>(info->PixelsPerScanLine * 4);
	}
	record->framebuffer_bytes = static_cast<uint32_t>(record->line_bytes) * record->height;

	record->base_low = static_cast<uint32_t>(mode->FrameBufferBase);
	record->base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
	record->pages = 1;
	record->capabilities = FRAMEBUFFER_CAPABILITY_ALWAYS;
	if (record->base_high)
		record->capabilities |= FRAMEBUFFER_CAPABILITY_BASE_HIGH;
}

}  // namespace

extern "C" {

uint8_t bits_per_pixel(EFI_GRAPHICS_PIXEL_FORMAT format, EFI_PIXEL_BITMASK masks)
{
	if (format != PixelBitMask)
		return 32;
	uint32_t all = masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask;
	uint8_t lowest, width;
	decode_channel_mask(all, &lowest, &width);
	return width;
}

void decode_channel_mask(uint32_t mask, uint8_t *shift, uint8_t *width)
{
	if (!mask) {
		*shift = 0;
		*width = 0;
		return;
	}
	uint32_t lowest = static_cast<uint32_t>(__builtin_ctz(mask));
	uint32_t highest = 31 - static_cast<uint32_t>(__builtin_clz(mask));
	*shift = static_cast<uint8_t>(lowest);
	*width = static_cast<uint8_t>(highest - lowest + 1);
}

framebuffer_info *create_framebuffer_info_table(void)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	framebuffer_info *record = nullptr;
	if (EFI_ERROR(bs->AllocatePool(EfiACPIReclaimMemory, sizeof(framebuffer_info),
				       reinterpret_cast<VOID **>(&record))))
		return nullptr;
	memset(record, 0, sizeof(*record));
	if (EFI_ERROR(bs->InstallConfigurationTable(&TOVAK_EFI_FRAMEBUFFER_INFO_TABLE_GUID, record))) {
		bs->FreePool(record);
		return nullptr;
	}
	return record;
}

EFI_STATUS configure_graphics_output(framebuffer_info *record, const EFI_GUID *protocol,
				     uint32_t handle_bytes)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	EFI_HANDLE *handles = nullptr;
	EFI_STATUS status = bs->AllocatePool(EfiLoaderData, handle_bytes, reinterpret_cast<VOID **>(&handles));
	if (EFI_ERROR(status))
		return status;
	UINTN found_bytes = handle_bytes;
	status = bs->LocateHandle(ByProtocol, protocol, nullptr, &found_bytes, handles);
	if (EFI_ERROR(status)) {
		bs->FreePool(handles);
		return status;
	}

	EFI_GRAPHICS_OUTPUT_PROTOCOL *gop =
		choose_instance(handles, found_bytes / sizeof(EFI_HANDLE), protocol);
	if (!gop) {
		bs->FreePool(handles);
		return EFI_NOT_FOUND;
	}

	const graphics_option_record request = graphics_option;
	uint32_t mode = requested_mode(gop, request);
	if (mode != gop->Mode->Mode && EFI_ERROR(gop->SetMode(gop, mode)))
		log_printf(LOG_ERROR "ERROR: Failed to set requested mode\n");

	// Whatever came of the request, the record describes the mode that the
	// instance reports now.
	fill_record(record, gop->Mode);
	bs->FreePool(handles);
	return EFI_SUCCESS;
}

void release_framebuffer_info_table(framebuffer_info *record)
{
	if (!record)
		return;
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	bs->InstallConfigurationTable(&TOVAK_EFI_FRAMEBUFFER_INFO_TABLE_GUID, nullptr);
	bs->FreePool(record);
}

}

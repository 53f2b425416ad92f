// Files named on the command line ("dtb=", "initrd="), read from a volume of
// the firmware into one buffer of pages, back to back in the order of their
// options.
//
// The raw UTF-16 load options are scanned, not the converted command line:
// an option counts wherever its units occur, after "--", a line feed or a NUL
// unit too. A name is tried as device-path text first (a volume and a file
// on it); when the firmware cannot convert it, or no file system matches the
// converted path, the file is read from the image's own volume under the
// name as written.

#include <string.h>

#include "efi/boot_services.h"
#include "efi/device_path.h"
#include "efi/file.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/firmware.h"
#include "uefi/load_files.h"
#include "uefi/memory_services.h"

extern "C" {
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *device_path_from_text_cache;
}

namespace {

// GetInfo's buffer: the fixed head of EFI_FILE_INFO and room for a name of
// 255 units and its NUL. The name room doubles as the working name: the
// name from the options, or the PathName that replaces it, until GetInfo
// overwrites it.
constexpr uint32_t name_units = 256;
constexpr uint32_t name_max_units = name_units - 1;
struct file_info_buffer {
	alignas(8) uint8_t head[EFI_FILE_INFO_NAME_OFFSET];
	CHAR16 name[name_units];
};
static_assert(sizeof(file_info_buffer) == 0x250, "file information buffer");
static_assert(offsetof(file_info_buffer, name) == EFI_FILE_INFO_NAME_OFFSET, "file information buffer");

// The load options need not be aligned for CHAR16: read them unit by unit.
CHAR16 unit_at(const CHAR16 *text, uint32_t i)
{
	CHAR16 unit;
	memcpy(&unit, reinterpret_cast<const uint8_t *>(text) + 2 * i, sizeof(unit));
	return unit;
}

bool ends_name(CHAR16 unit)
{
	return unit == 0 || unit == u' ' || unit == u'\n';
}

void *pointer_to(uint32_t address)
{
	return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

// The scan window over the load options; it only moves forward.
struct scan_window {
	const CHAR16 *units;
	uint32_t left;
};

// Finds the next occurrence of option (option_units units, at least one
// unit following it inside the window), copies the name after it into name
// and moves the window past the name. False when none is left.
bool next_name(scan_window *window, const CHAR16 *option, uint32_t option_bytes, CHAR16 *name)
{
	const uint32_t option_units = option_bytes / 2;
	uint32_t p = 0;
	while (p + option_units < window->left &&
	       memcmp(reinterpret_cast<const uint8_t *>(window->units) + 2 * p, option, option_bytes) != 0)
		++p;
	if (p + option_units >= window->left)
		return false;

	uint32_t j = p + option_units;
	while (j < window->left && (unit_at(window->units, j) == u'\\' || unit_at(window->units, j) == u'/'))
		++j;

	// At most 255 units are consumed; a stop unit is consumed, not copied.
	uint32_t copied = 0;
	for (uint32_t consumed = 0; consumed < name_max_units && j < window->left; ++consumed) {
		const CHAR16 unit = unit_at(window->units, j++);
		if (ends_name(unit))
			break;
		name[copied++] = unit;
	}
	name[copied] = 0;

	window->units += j;
	window->left -= j;
	return true;
}

// The outcome of looking the name up as a device path.
enum class lookup { opened, fall_back, failed };

// Tries the name in name as device-path text: a file system that covers the
// path's leading nodes, and a file path node after them, whose PathName
// replaces the name. *root is the opened volume on lookup::opened; *status
// is the failure on lookup::failed.
lookup open_named_volume(CHAR16 *name, EFI_FILE_PROTOCOL **root, EFI_STATUS *status)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	if (!device_path_from_text_cache &&
	    EFI_ERROR(bs->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
					 reinterpret_cast<VOID **>(&device_path_from_text_cache)))) {
		device_path_from_text_cache = nullptr;
		return lookup::fall_back;
	}

	// A NULL path (the text does not convert) simply fails the lookup.
	EFI_DEVICE_PATH_PROTOCOL *converted = device_path_from_text_cache->ConvertTextToDevicePath(name);
	EFI_DEVICE_PATH_PROTOCOL *rest = converted;
	EFI_HANDLE handle = nullptr;
	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
	EFI_STATUS found = bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &handle);
	if (!EFI_ERROR(found))
		found = bs->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
					   reinterpret_cast<VOID **>(&volume));
	if (EFI_ERROR(found)) {
		if (converted)
			bs->FreePool(converted);
		return lookup::fall_back;
	}

	const uint16_t length = device_path_node_length(rest);
	if (rest->Type != MEDIA_DEVICE_PATH || rest->SubType != MEDIA_FILEPATH_DP ||
	    length < FILEPATH_DEVICE_PATH_NAME_OFFSET) {
		log_printf(LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", rest->Type,
			   rest->SubType);
		bs->FreePool(converted);
		*status = EFI_LOAD_ERROR;
		return lookup::failed;
	}
	// At most 255 units of the PathName, always with a NUL after them.
	uint32_t units = (length - FILEPATH_DEVICE_PATH_NAME_OFFSET) / 2;
	if (units > name_max_units)
		units = name_max_units;
	memcpy(name, reinterpret_cast<const uint8_t *>(rest) + FILEPATH_DEVICE_PATH_NAME_OFFSET, 2 * units);
	name[units] = 0;
	bs->FreePool(converted);

	EFI_STATUS opened = volume->OpenVolume(volume, root);
	if (EFI_ERROR(opened)) {
		log_printf(LOG_ERROR "ERROR: Failed to open volume\n");
		if (opened == EFI_NOT_FOUND || opened == EFI_UNSUPPORTED)
			return lookup::fall_back;
		*status = opened;
		return lookup::failed;
	}
	return lookup::opened;
}

// The volume the image was loaded from.
EFI_STATUS open_image_volume(EFI_LOADED_IMAGE_PROTOCOL *image, EFI_FILE_PROTOCOL **root)
{
	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
	EFI_STATUS status = system_table->BootServices->HandleProtocol(
		image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<VOID **>(&volume));
	if (EFI_ERROR(status)) {
		log_printf(LOG_ERROR "ERROR: Failed to handle fs_proto\n");
		return status;
	}
	status = volume->OpenVolume(volume, root);
	if (EFI_ERROR(status)) {
		log_printf(LOG_ERROR "ERROR: Failed to open volume\n");
		return status;
	}
	return EFI_SUCCESS;
}

// The buffer's byte size rounded up to whole pages, in 32 bits (0 stays 0).
uint32_t page_rounded(uint32_t bytes)
{
	return ((bytes - 1) | (STUB_PAGE_BYTES - 1)) + 1;
}

// The largest total whose page-rounded size still fits in 32 bits.
constexpr uint32_t largest_total = 0xffffffffu & ~(STUB_PAGE_BYTES - 1);

// The files loaded so far.
struct result_buffer {
	uint32_t address;
	uint32_t total;
};

// Makes room for new_total bytes, keeping what the buffer holds.
EFI_STATUS grow(result_buffer *buffer, uint32_t new_total, uint32_t preferred_limit, uint32_t hard_limit)
{
	if (page_rounded(new_total) <= page_rounded(buffer->total))
		return EFI_SUCCESS;

	uint32_t address = 0;
	EFI_STATUS status;
	if (preferred_limit < hard_limit) {
		status = allocate_pages_below(new_total, &address, preferred_limit);
		if (status == EFI_OUT_OF_RESOURCES)
			status = allocate_pages_below(new_total, &address, hard_limit);
	} else {
		status = allocate_pages_below(new_total, &address, hard_limit);
	}
	if (EFI_ERROR(status))
		return status;

	// Whether there is an old buffer shows in its size, not in its address:
	// pages at physical address 0 are pages too.
	if (buffer->total) {
		memcpy(pointer_to(address), pointer_to(buffer->address), buffer->total);
		free_page_range(buffer->total, buffer->address);
	}
	buffer->address = address;
	return EFI_SUCCESS;
}

// Reads size bytes of file to the buffer's end. A Read that reports more
// than it was asked for, or nothing while bytes remain, is a failed read.
EFI_STATUS read_whole(EFI_FILE_PROTOCOL *file, uint8_t *position, uint32_t size)
{
	uint32_t remaining = size;
	while (remaining != 0) {
		UINTN bytes = remaining;
		EFI_STATUS status = file->Read(file, &bytes, position);
		if (EFI_ERROR(status))
			return status;
		if (bytes == 0 || bytes > remaining)
			return EFI_LOAD_ERROR;
		position += bytes;
		remaining -= bytes;
	}
	return EFI_SUCCESS;
}

// Opens, sizes and appends one file; on failure the message is printed and
// the file and its volume root are closed, the buffer is left to the caller.
// *freed_size is the size with which the caller frees the buffer then.
EFI_STATUS load_one_file(EFI_FILE_PROTOCOL *root, file_info_buffer *info, result_buffer *buffer,
			 uint32_t preferred_limit, uint32_t hard_limit, uint32_t *freed_size)
{
	*freed_size = buffer->total;
	for (CHAR16 *c = info->name; *c; ++c) {
		if (*c == u'/')
			*c = u'\\';
	}

	EFI_FILE_PROTOCOL *file = nullptr;
	EFI_STATUS status = root->Open(root, &file, info->name, EFI_FILE_MODE_READ, 0);
	if (EFI_ERROR(status)) {
		log_printf(LOG_ERROR "ERROR: Failed to open file: %ls\n", info->name);
		root->Close(root);
		return status;
	}

	UINTN info_bytes = sizeof(*info);
	status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_bytes, info);
	if (EFI_ERROR(status)) {
		log_printf(LOG_ERROR "ERROR: Failed to get file info\n");
	} else {
		// A size, or a total, that 32 bits cannot hold is refused: its
		// low bits would load a cut file.
		uint64_t file_size;
		memcpy(&file_size, info->head + offsetof(EFI_FILE_INFO, FileSize), sizeof(file_size));
		const uint64_t new_total = uint64_t(buffer->total) + file_size;
		if (new_total > largest_total)
			status = EFI_OUT_OF_RESOURCES;
		else
			status = grow(buffer, uint32_t(new_total), preferred_limit, hard_limit);
		if (EFI_ERROR(status)) {
			log_printf(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
		} else {
			status = read_whole(file, static_cast<uint8_t *>(pointer_to(buffer->address)) + buffer->total,
					    uint32_t(file_size));
			// The buffer already has room for the new total.
			*freed_size = uint32_t(new_total);
			if (EFI_ERROR(status))
				log_printf(LOG_ERROR "ERROR: Failed to read file\n");
			else
				buffer->total = uint32_t(new_total);
		}
	}
	file->Close(file);
	root->Close(root);
	return status;
}

}  // namespace

extern "C" EFI_STATUS load_files_from_command_line(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option,
						   uint32_t option_bytes, uint32_t preferred_limit,
						   uint32_t hard_limit, uint32_t *address, uint32_t *size)
{
	if (!address || !size)
		return EFI_INVALID_PARAMETER;

	CHAR16 *options = static_cast<CHAR16 *>(image->LoadOptions);
	UINT32 options_size = image->LoadOptionsSize;
	adjust_load_options(&options, &options_size);
	scan_window window = {options, options_size / 2};

	file_info_buffer info;
	result_buffer buffer = {0, 0};
	while (next_name(&window, option, option_bytes, info.name)) {
		EFI_FILE_PROTOCOL *root = nullptr;
		EFI_STATUS status = EFI_SUCCESS;
		const lookup found = open_named_volume(info.name, &root, &status);
		if (found == lookup::fall_back)
			status = open_image_volume(image, &root);
		if (found == lookup::failed || EFI_ERROR(status)) {
			free_page_range(buffer.total, buffer.address);
			return status;
		}

		uint32_t freed_size;
		status = load_one_file(root, &info, &buffer, preferred_limit, hard_limit, &freed_size);
		if (EFI_ERROR(status)) {
			free_page_range(freed_size, buffer.address);
			return status;
		}
	}

	*address = buffer.address;
	*size = buffer.total;
	return buffer.total ? EFI_SUCCESS : EFI_NOT_READY;
}

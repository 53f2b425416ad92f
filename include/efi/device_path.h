/*
 * Device paths (UEFI standard, "Device Path Protocol") and the
 * protocol that converts their text form.
 */
#ifndef TOVAK_EFI_DEVICE_PATH_H
#define TOVAK_EFI_DEVICE_PATH_H

#include "efi/types.h"

constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
	0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
	0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};

/*
 * The generic head of every node. Nodes follow each other at byte
 * granularity, so the length is two bytes, little-endian, and the head has
 * an alignment of 1.
 */
struct EFI_DEVICE_PATH_PROTOCOL {
	UINT8 Type;
	UINT8 SubType;
	UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1,
	      "device path node head");

constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 BBS_DEVICE_PATH = 0x05;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;

constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
constexpr UINT8 MEDIA_CDROM_DP = 0x02;
constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;

constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

inline UINT16 device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL *node)
{
	return static_cast<UINT16>(node->Length[0] | (node->Length[1] << 8));
}

/* A vendor-defined media node: the head and the vendor's GUID (20 bytes). */
struct VENDOR_DEVICE_PATH {
	EFI_DEVICE_PATH_PROTOCOL Header;
	UINT8 Guid[16];
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20, "vendor node layout");

/* A file path media node: the head, then a NUL-terminated UTF-16 path name. */
struct FILEPATH_DEVICE_PATH {
	EFI_DEVICE_PATH_PROTOCOL Header;
	CHAR16 PathName[1];
};
constexpr UINT32 FILEPATH_DEVICE_PATH_NAME_OFFSET = 4;
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == FILEPATH_DEVICE_PATH_NAME_OFFSET,
	      "file path node layout");

/*
 * The converted paths are pool allocations of the firmware; the caller gives
 * them back with FreePool.
 */
struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
	EFI_DEVICE_PATH_PROTOCOL *(*ConvertTextToDeviceNode)(const CHAR16 *TextDeviceNode);
	EFI_DEVICE_PATH_PROTOCOL *(*ConvertTextToDevicePath)(const CHAR16 *TextDevicePath);
};
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 8, "device path from text layout");

#endif

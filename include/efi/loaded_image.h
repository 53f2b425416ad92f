/* The loaded image protocol (UEFI standard, "EFI Loaded Image"). */
#ifndef TOVAK_EFI_LOADED_IMAGE_H
#define TOVAK_EFI_LOADED_IMAGE_H

#include "efi/device_path.h"
#include "efi/system_table.h"
#include "efi/types.h"

constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
	0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

struct EFI_LOADED_IMAGE_PROTOCOL {
	UINT32 Revision;
	EFI_HANDLE ParentHandle;
	EFI_SYSTEM_TABLE *SystemTable;
	/* The device the image was loaded from, and the file on it. */
	EFI_HANDLE DeviceHandle;
	EFI_DEVICE_PATH_PROTOCOL *FilePath;
	VOID *Reserved;
	/* The image's load options: UTF-16 text of LoadOptionsSize bytes. */
	UINT32 LoadOptionsSize;
	VOID *LoadOptions;
	VOID *ImageBase;
	alignas(8) UINT64 ImageSize;
	EFI_MEMORY_TYPE ImageCodeType;
	EFI_MEMORY_TYPE ImageDataType;
	EFI_STATUS (*Unload)(EFI_HANDLE ImageHandle);
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56, "loaded image layout");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64, "loaded image layout");

#endif

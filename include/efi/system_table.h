/*
 * The system table (UEFI standard, "EFI System Table") and its
 * configuration table.
 */
#ifndef TOVAK_EFI_SYSTEM_TABLE_H
#define TOVAK_EFI_SYSTEM_TABLE_H

#include "efi/boot_services.h"
#include "efi/console.h"
#include "efi/runtime_services.h"
#include "efi/types.h"

/* "IBI SYST", first character at the lowest address. */
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;

/* One entry of the configuration table: 16-byte GUID and a 32-bit pointer. */
struct EFI_CONFIGURATION_TABLE {
	EFI_GUID VendorGuid;
	VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "configuration table entries are 20 bytes apart");

struct EFI_SYSTEM_TABLE {
	EFI_TABLE_HEADER Hdr;
	CHAR16 *FirmwareVendor;
	UINT32 FirmwareRevision;
	EFI_HANDLE ConsoleInHandle;
	EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
	EFI_HANDLE ConsoleOutHandle;
	EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
	EFI_HANDLE StandardErrorHandle;
	EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
	EFI_RUNTIME_SERVICES *RuntimeServices;
	EFI_BOOT_SERVICES *BootServices;
	UINTN NumberOfTableEntries;
	EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68, "system table layout");
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72, "system table layout");

/* The firmware's devicetree, as a configuration table. */
constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
	0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

#endif

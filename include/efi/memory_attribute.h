/*
 * The memory attribute protocol (UEFI standard, "EFI Memory Attribute
 * Protocol"): read-only and execute-never attributes of memory ranges.
 */
#ifndef TOVAK_EFI_MEMORY_ATTRIBUTE_H
#define TOVAK_EFI_MEMORY_ATTRIBUTE_H

#include "efi/types.h"

/* Reads and changes the access attributes of physical memory ranges, which must start and end on
   page boundaries. Setting and clearing are separate calls, so making a writable range executable
   and read-only takes one of each. */
constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
	0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
	EFI_STATUS (*GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
					  EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
					  UINT64 *Attributes);
	/* Adds the given attributes and leaves the others in force; it does not replace the old set. */
	EFI_STATUS (*SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
					  EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
					  UINT64 Attributes);
	EFI_STATUS (*ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
					    EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
					    UINT64 Attributes);
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 12, "memory attribute protocol layout");

#endif

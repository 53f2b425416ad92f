/*
 * The load file 2 protocol (UEFI standard, "Load File 2 Protocol"):
 * a provider that delivers a file (here: the initial RAM disk) into a
 * buffer of the caller's.
 */
#ifndef TOVAK_EFI_LOAD_FILE2_H
#define TOVAK_EFI_LOAD_FILE2_H

#include "efi/device_path.h"
#include "efi/types.h"

constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
	0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

/*
 * LoadFile with a NULL buffer (or one too small) answers
 * EFI_BUFFER_TOO_SMALL and the size needed in *BufferSize. BootPolicy must
 * be FALSE for this protocol.
 */
struct EFI_LOAD_FILE2_PROTOCOL {
	EFI_STATUS (*LoadFile)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
			       BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4, "load file 2 layout");

#endif

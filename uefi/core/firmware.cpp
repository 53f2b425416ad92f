// The system table, published to the whole stub by uefi_image_entry.

#include "uefi/firmware.h"

// The stub keeps its variables in .data: the BSS belongs to the bare path's
// decompressor and is cleared again on the way into the kernel. A
// zero-initialised variable needs the explicit section to stay out of it.
EFI_SYSTEM_TABLE *system_table __attribute__((section(".data.system_table"))) = nullptr;

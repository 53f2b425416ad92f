/*
 * The UEFI stub's one door to the firmware: the system table that the
 * firmware passed to uefi_image_entry. Every routine of the stub reaches
 * the boot services, the runtime services, the consoles and the
 * configuration table through it.
 */
#ifndef TOVAK_UEFI_FIRMWARE_H
#define TOVAK_UEFI_FIRMWARE_H

#include "efi/system_table.h"

extern "C" {

/* Written once, as the first action of uefi_image_entry; NULL before. */
extern EFI_SYSTEM_TABLE *system_table;

}

#endif

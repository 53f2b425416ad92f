/* All UEFI definitions of the stub. */
#ifndef TOVAK_EFI_EFI_H
#define TOVAK_EFI_EFI_H

#include "efi/boot_services.h"
#include "efi/cc_measurement.h"
#include "efi/console.h"
#include "efi/device_path.h"
#include "efi/file.h"
#include "efi/graphics_output.h"
#include "efi/load_file2.h"
#include "efi/loaded_image.h"
#include "efi/memory_attribute.h"
#include "efi/pci_io.h"
#include "efi/rng.h"
#include "efi/runtime_services.h"
#include "efi/system_table.h"
#include "efi/tcg2.h"
#include "efi/tovak_tables.h"
#include "efi/types.h"

#endif

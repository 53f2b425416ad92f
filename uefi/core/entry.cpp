// The PE/COFF entry point: where the firmware hands the image its system
// table. Everything the whole boot needs is set up here in order, and
// everything taken here is given back here when the boot fails.
//
// The firmware calls this in A32 state or from Thumb code (the entry
// address is even, so a BLX switches to A32) with the image handle in r0
// and the system table in r1, and takes the status from r0; the compiled
// return is a BX LR, which goes back to either state.

#include "efi/boot_services.h"
#include "efi/loaded_image.h"
#include "uefi/boot_options.h"
#include "uefi/boot_sequence.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/entry.h"
#include "uefi/exit_boot.h"
#include "uefi/firmware.h"
#include "uefi/memory_services.h"

extern "C" {

const char builtin_command_line[] = "";

EFI_STATUS read_boot_command_line(EFI_LOADED_IMAGE_PROTOCOL *image, char **line)
{
	int32_t size = 0;
	char *text = load_options_to_utf8(image, &size);
	if (!text) {
		log_printf(LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
		return EFI_OUT_OF_RESOURCES;
	}

	// An empty line takes the built-in one first. The size counts the
	// NUL, so the line itself is applied in every case, the empty one too.
	EFI_STATUS status = EFI_SUCCESS;
	if (text[0] == '\0')
		status = apply_boot_options(builtin_command_line);
	if (!EFI_ERROR(status) && size > 0)
		status = apply_boot_options(text);
	if (EFI_ERROR(status)) {
		log_printf(LOG_ERROR "ERROR: Failed to parse options\n");
		system_table->BootServices->FreePool(text);
		return status;
	}

	*line = text;
	return EFI_SUCCESS;
}

EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table)
{
	system_table = table;
	if (table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
		return EFI_INVALID_PARAMETER;
	EFI_BOOT_SERVICES *bs = table->BootServices;

	EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
	EFI_STATUS status = bs->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
					       reinterpret_cast<VOID **>(&image));
	if (EFI_ERROR(status)) {
		log_printf(LOG_ERROR "ERROR: Failed to get loaded image protocol\n");
		return status;
	}

	char *command_line = nullptr;
	status = read_boot_command_line(image, &command_line);
	if (EFI_ERROR(status))
		return status;

	// After the options, so that "quiet" already holds.
	log_printf(LOG_INFO "Booting Tovak Kernel...\n");

	uint32_t image_address = 0;
	uint32_t image_size = 0;
	uint32_t reserve_address = 0;
	uint32_t reserve_size = 0;
	status = reserve_kernel_region(&image_address, &image_size, &reserve_address, &reserve_size,
				       image, image_handle);
	if (EFI_ERROR(status)) {
		log_printf(LOG_ERROR "ERROR: Failed to relocate kernel\n");
		bs->FreePool(command_line);
		return status;
	}

	status = run_boot_sequence(image_handle, image, image_address, command_line);

	// A failed boot. Once ExitBootServices has been called the firmware
	// may be half shut down, and the region and the line are left alone.
	if (!boot_services_exit_started) {
		free_page_range(image_size, image_address);
		free_page_range(reserve_size, reserve_address);
		bs->FreePool(command_line);
	}
	return status;
}

}

// Write and execute protection of an image's memory through the
// firmware's memory attribute protocol (include/uefi/memory_services.h).

#include "uefi/memory_services.h"

#include "efi/boot_services.h"
#include "efi/memory_attribute.h"
#include "efi/system_table.h"
#include "uefi/console.h"
#include "uefi/firmware.h"

extern "C" {

void protect_image_code_region(uint32_t start, uint32_t size, uint32_t code_size)
{
	EFI_MEMORY_ATTRIBUTE_PROTOCOL *protocol;
	if (EFI_ERROR(system_table->BootServices->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
								 reinterpret_cast<VOID **>(&protocol))))
		return;

	UINT64 attributes;
	EFI_STATUS status = protocol->GetMemoryAttributes(protocol, start, size, &attributes);
	if (EFI_ERROR(status)) {
		log_printf(LOG_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
			   static_cast<unsigned long>(status));
		return;
	}

	if (EFI_ERROR(protocol->SetMemoryAttributes(protocol, start, code_size, EFI_MEMORY_RO))) {
		log_printf(LOG_WARNING "WARNING: Failed to remap code region read-only\n");
		return;
	}

	// A region that is execute-never as a whole needs its code opened up;
	// otherwise the data part is closed instead.
	if (attributes & EFI_MEMORY_XP) {
		if (EFI_ERROR(protocol->ClearMemoryAttributes(protocol, start, code_size, EFI_MEMORY_XP)))
			log_printf(LOG_WARNING "WARNING: Failed to remap code region executable\n");
	} else {
		if (EFI_ERROR(protocol->SetMemoryAttributes(protocol, start + code_size, size - code_size,
							    EFI_MEMORY_XP)))
			log_printf(LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
	}
}

}

// The boot sequence: the steps between the kernel's reservation and the
// devicetree, in their fixed order. Only the processor check and the last
// step can end the boot; the optional services in between never do.

#include "efi/boot_services.h"
#include "efi/graphics_output.h"
#include "efi/runtime_services.h"
#include "efi/tovak_tables.h"
#include "uefi/boot_options.h"
#include "uefi/boot_sequence.h"
#include "uefi/console.h"
#include "uefi/cpu_state.h"
#include "uefi/devicetree.h"
#include "uefi/exit_boot.h"
#include "uefi/firmware.h"
#include "uefi/graphics.h"
#include "uefi/initrd.h"
#include "uefi/measurement_log.h"
#include "uefi/memory_services.h"
#include "uefi/seed.h"

namespace {

// The initial RAM disk must end below the kernel destination rounded down
// to 4 MiB, plus 512 MiB; near the top of the 32-bit space the sum is held
// at the last address instead of wrapping to a low one.
constexpr uint32_t initrd_base_mask = 0xffc00000;
constexpr uint64_t initrd_window_bytes = 0x20000000;

uint32_t initrd_hard_limit(uint32_t kernel_destination)
{
	uint64_t limit = (kernel_destination & initrd_base_mask) + initrd_window_bytes;
	return limit > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(limit);
}

// A record is made only when at least one Graphics Output handle exists;
// one that cannot be configured is removed again. NULL when there is none.
framebuffer_info *set_up_graphics(void)
{
	EFI_GUID protocol = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
	UINTN handle_bytes = 0;
	EFI_STATUS status = system_table->BootServices->LocateHandle(ByProtocol, &protocol, nullptr,
								     &handle_bytes, nullptr);
	if (status != EFI_BUFFER_TOO_SMALL)
		return nullptr;

	framebuffer_info *record = create_framebuffer_info_table_branch();
	if (record && EFI_ERROR(configure_graphics_output(record, &protocol, handle_bytes))) {
		release_framebuffer_info_table(record);
		record = nullptr;
	}
	return record;
}

// A firmware that cannot switch its runtime services to virtual addresses
// says so in its runtime-properties table; the option can only add to that.
void apply_runtime_properties(void)
{
	const auto *properties = static_cast<const EFI_RT_PROPERTIES_TABLE *>(
		find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID));
	uint32_t supported = properties ? properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL
					: EFI_RT_SUPPORTED_ALL;
	if (!(supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
		novamap_flag = 1;
}

// The zeroed memory reservation record for the kernel. Failures are
// reported and the boot goes on without it.
void install_memory_reservation_table(void)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	memreserve_entry *entry = nullptr;
	EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(memreserve_entry),
					     reinterpret_cast<VOID **>(&entry));
	if (EFI_ERROR(status)) {
		log_printf(LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
		return;
	}
	entry->first = 0;
	entry->second = 0;
	entry->third = 0;
	status = bs->InstallConfigurationTable(&TOVAK_EFI_MEMORY_RESERVATION_TABLE_GUID, entry);
	if (EFI_ERROR(status)) {
		log_printf(LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
		bs->FreePool(entry);
	}
}

}  // namespace

extern "C" EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
					uint32_t kernel_destination, const char *command_line)
{
	EFI_STATUS status = check_cpu_and_install_state_table();
	if (EFI_ERROR(status))
		return status;

	framebuffer_info *framebuffer = set_up_graphics();
	install_measurement_log_table();
	acquire_initrd(image, 0xffffffff, initrd_hard_limit(kernel_destination), nullptr);
	install_entropy_seed_table();
	apply_runtime_properties();
	install_memory_reservation_table();

	status = build_devicetree_and_start_kernel(image_handle, image, kernel_destination, command_line);

	// Only a boot that never called ExitBootServices may still use the
	// firmware to take the record back.
	if (!boot_services_exit_started)
		release_framebuffer_info_table(framebuffer);
	return status;
}

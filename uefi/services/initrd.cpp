// The initial RAM disk. A provider of the load file 2 protocol on the
// initial RAM disk's vendor media path comes first: whoever started the
// image (a boot manager, the firmware's own loader) offers the disk there,
// and what it delivers is measured into PCR 9. Without a provider the files
// that "initrd=" names are loaded instead, unmeasured. Either way the kernel
// finds the disk through a configuration table.

#include "efi/boot_services.h"
#include "efi/device_path.h"
#include "efi/load_file2.h"
#include "efi/tovak_tables.h"
#include "uefi/boot_options.h"
#include "uefi/console.h"
#include "uefi/firmware.h"
#include "uefi/initrd.h"
#include "uefi/load_files.h"
#include "uefi/measure.h"
#include "uefi/memory_services.h"

extern "C" {
const uint8_t initrd_media_device_path[INITRD_MEDIA_DEVICE_PATH_BYTES] = {
	// VenMedia(5568e427-68fc-4f3d-ac74-ca555231cc68)
	MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0,
	0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
	// End
	END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0,
};
}

namespace {

// Where the disk was put: its pages, the size they were allocated with,
// and the bytes it holds.
struct loaded_disk {
	uint32_t address;
	uint32_t allocated;
	uint32_t size;
};

void *pointer_to(uint32_t address)
{
	return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

// Asks the provider for the disk. EFI_NOT_FOUND (no provider, or no pages
// for it) lets the "initrd=" files take over; any other failure ends the
// search.
EFI_STATUS load_from_provider(uint32_t hard_limit, loaded_disk *disk)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	// The firmware reads the path and moves the pointer past the
	// provider's own nodes; it writes nothing through it.
	EFI_DEVICE_PATH_PROTOCOL *rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
		const_cast<uint8_t *>(initrd_media_device_path));
	EFI_HANDLE handle = nullptr;
	EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &rest, &handle);
	if (EFI_ERROR(status))
		return status;
	EFI_LOAD_FILE2_PROTOCOL *provider = nullptr;
	status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<VOID **>(&provider));
	if (EFI_ERROR(status))
		return status;

	// Only the answer "too small, this much" sizes the disk.
	UINTN size = 0;
	if (provider->LoadFile(provider, rest, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
		return EFI_LOAD_ERROR;

	uint32_t address = 0;
	status = allocate_pages_below(size, &address, hard_limit);
	if (EFI_ERROR(status))
		return status;

	// A provider that claims more bytes than the pages hold has failed.
	UINTN loaded = size;
	status = provider->LoadFile(provider, rest, 0, &loaded, pointer_to(address));
	if (EFI_ERROR(status) || loaded > size) {
		free_page_range(size, address);
		return EFI_LOAD_ERROR;
	}
	log_printf(LOG_INFO "Loaded initrd from TOVAK_EFI_INITRD_MEDIA_GUID device path\n");

	if (loaded != 0 && measure_tagged_data(address, loaded, MEASURE_EVENT_INITRD) == EFI_SUCCESS)
		log_printf(LOG_INFO "Measured initrd data into PCR 9\n");

	*disk = {address, size, loaded};
	return EFI_SUCCESS;
}

// Installs the location table; on failure the disk's pages go back.
EFI_STATUS publish(const loaded_disk &disk, initrd_location_table **out)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	initrd_location_table *table = nullptr;
	EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(*table), reinterpret_cast<VOID **>(&table));
	if (!EFI_ERROR(status)) {
		table->initrd_base = disk.address;
		table->initrd_size = disk.size;
		status = bs->InstallConfigurationTable(&TOVAK_EFI_INITRD_MEDIA_GUID, table);
		if (EFI_ERROR(status))
			bs->FreePool(table);
	}
	if (EFI_ERROR(status)) {
		free_page_range(disk.allocated, disk.address);
		return status;
	}
	if (out)
		*out = table;
	return EFI_SUCCESS;
}

EFI_STATUS failed(EFI_STATUS status)
{
	log_printf(LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
	return status;
}

}  // namespace

extern "C" EFI_STATUS acquire_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t preferred_limit,
				     uint32_t hard_limit, initrd_location_table **out)
{
	if (noinitrd_flag)
		return EFI_SUCCESS;

	loaded_disk disk = {0, 0, 0};
	EFI_STATUS status = load_from_provider(hard_limit, &disk);
	if (status == EFI_NOT_FOUND) {
		if (!image)
			return EFI_SUCCESS;
		status = load_files_from_command_line(image, u"initrd=", 14, preferred_limit, hard_limit,
						      &disk.address, &disk.size);
		if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED)
			return EFI_SUCCESS;
		if (EFI_ERROR(status))
			return failed(status);
		log_printf(LOG_INFO "Loaded initrd from command line option\n");
		// The loader's pages hold exactly the total, rounded up.
		disk.allocated = disk.size;
	} else if (EFI_ERROR(status)) {
		return failed(status);
	}

	status = publish(disk, out);
	if (EFI_ERROR(status))
		return failed(status);
	return EFI_SUCCESS;
}

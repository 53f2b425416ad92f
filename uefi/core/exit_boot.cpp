// Leaving boot services, and the runtime virtual map.
//
// Between the capture of the final memory map and ExitBootServices nothing
// may allocate, free or print, or the map key goes stale: the callback
// writes only into memory taken before (the map record, the runtime buffer
// and the devicetree, whose properties already have their final lengths).

#include <string.h>

#include <libfdt.h>

#include "efi/boot_services.h"
#include "efi/runtime_services.h"
#include "efi/tovak_tables.h"
#include "uefi/boot_options.h"
#include "uefi/exit_boot.h"
#include "uefi/firmware.h"
#include "uefi/memory_services.h"
#include "uefi/pci_dma.h"

extern "C" {
__attribute__((section(".data.boot_services_exit_started"))) uint8_t boot_services_exit_started = 0;
}

namespace {

constexpr uint64_t granule_64k = 0x10000;
constexpr uint64_t granule_2m = 0x200000;

uint64_t round_up(uint64_t value, uint64_t granule)
{
	return (value + granule - 1) & ~(granule - 1);
}

EFI_MEMORY_DESCRIPTOR *descriptor_at(uint8_t *descriptors, uint32_t offset)
{
	return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(descriptors + offset);
}

// The runtime descriptors of the final map, as the kernel will find them
// when the firmware could not take the virtual map: no virtual address.
void mark_runtime_unmapped(boot_memory_map *map)
{
	for (uint32_t offset = 0; offset < map->map_bytes; offset += map->descriptor_size) {
		EFI_MEMORY_DESCRIPTOR *d = descriptor_at(map->descriptors, offset);
		if (d->Attribute & EFI_MEMORY_RUNTIME)
			d->VirtualStart = ~0ull;
	}
}

}  // namespace

extern "C" {

EFI_STATUS allocate_runtime_map_buffer(EFI_MEMORY_DESCRIPTOR **buffer, uint32_t *bytes,
				       uint32_t *descriptor_size, uint32_t *descriptor_version)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	UINTN map_size = 0;
	UINTN map_key = 0;
	EFI_STATUS status = bs->GetMemoryMap(&map_size, nullptr, &map_key, descriptor_size,
					     descriptor_version);
	// The stride handed to SetVirtualAddressMap later on.
	if (status != EFI_BUFFER_TOO_SMALL || !memory_descriptor_size_usable(*descriptor_size))
		return EFI_LOAD_ERROR;
	status = bs->AllocatePool(EfiLoaderData, map_size, reinterpret_cast<VOID **>(buffer));
	if (!EFI_ERROR(status))
		*bytes = map_size;
	return status;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, exit_boot_context *context,
			       exit_boot_callback callback)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	if (disable_early_pci_dma_flag)
		quiesce_pci_dma();

	boot_memory_map *map = nullptr;
	EFI_STATUS status = fetch_memory_map(&map, true);
	if (EFI_ERROR(status))
		return status;

	status = callback(map, context);
	if (EFI_ERROR(status)) {
		bs->InstallConfigurationTable(&TOVAK_EFI_BOOT_MEMORY_MAP_TABLE_GUID, nullptr);
		bs->FreePool(map);
		return status;
	}

	boot_services_exit_started = 1;
	status = bs->ExitBootServices(image_handle, map->map_key);
	if (status != EFI_INVALID_PARAMETER)
		return status;

	// The map changed since it was read: read it again into the same
	// record, which has room to spare, and record it once more.
	map->map_bytes = map->capacity_bytes;
	status = bs->GetMemoryMap(&map->map_bytes, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->descriptors),
				  &map->map_key, &map->descriptor_size, &map->descriptor_version);
	if (EFI_ERROR(status))
		return status;
	// The callback steps through the map by its stride.
	if (!memory_descriptor_size_usable(map->descriptor_size))
		return EFI_LOAD_ERROR;
	status = callback(map, context);
	if (EFI_ERROR(status))
		return status;
	return bs->ExitBootServices(image_handle, map->map_key);
}

EFI_STATUS record_final_memory_map(boot_memory_map *map, exit_boot_context *context)
{
	context->final_map = map;
	context->runtime_overflow = !assign_runtime_virtual_addresses(
		map->descriptors, map->map_bytes, map->descriptor_size, context->runtime_descriptors,
		context->runtime_capacity, &context->runtime_count);

	void *fdt = reinterpret_cast<void *>(static_cast<uintptr_t>(context->new_devicetree));
	int node = fdt_path_offset(fdt, "/chosen");
	if (node < 0)
		return EFI_LOAD_ERROR;

	fdt64_t start = cpu_to_fdt64(reinterpret_cast<uintptr_t>(map->descriptors));
	fdt32_t size = cpu_to_fdt32(map->map_bytes);
	fdt32_t descriptor_size = cpu_to_fdt32(map->descriptor_size);
	fdt32_t descriptor_version = cpu_to_fdt32(map->descriptor_version);
	if (fdt_setprop_inplace(fdt, node, "tovak,uefi-mmap-start", &start, sizeof(start)) < 0 ||
	    fdt_setprop_inplace(fdt, node, "tovak,uefi-mmap-size", &size, sizeof(size)) < 0 ||
	    fdt_setprop_inplace(fdt, node, "tovak,uefi-mmap-desc-size", &descriptor_size,
				sizeof(descriptor_size)) < 0 ||
	    fdt_setprop_inplace(fdt, node, "tovak,uefi-mmap-desc-ver", &descriptor_version,
				sizeof(descriptor_version)) < 0)
		return EFI_LOAD_ERROR;
	return EFI_SUCCESS;
}

bool assign_runtime_virtual_addresses(uint8_t *descriptors, uint32_t map_bytes,
				      uint32_t descriptor_size, EFI_MEMORY_DESCRIPTOR *runtime,
				      uint32_t capacity, uint32_t *count)
{
	*count = 0;
	bool all_fit = true;
	uint64_t next = RUNTIME_VIRTUAL_BASE;
	for (uint32_t offset = 0; offset < map_bytes; offset += descriptor_size) {
		EFI_MEMORY_DESCRIPTOR *d = descriptor_at(descriptors, offset);
		if (!(d->Attribute & EFI_MEMORY_RUNTIME))
			continue;
		d->VirtualStart = d->PhysicalStart;
		if (novamap_flag)
			continue;

		// Each region keeps its offset within its 64 KiB granule; one
		// that could be mapped by 2 MiB blocks gets a 2 MiB-aligned place.
		uint64_t granule_start = d->PhysicalStart & ~(granule_64k - 1);
		uint64_t offset_in_granule = d->PhysicalStart - granule_start;
		uint64_t size = d->NumberOfPages * EFI_PAGE_SIZE + offset_in_granule;
		if (d->PhysicalStart % granule_2m == 0 && size >= granule_2m)
			next = round_up(next, granule_2m);
		else
			next = round_up(next, granule_64k);
		d->VirtualStart = next + offset_in_granule;
		next += size;

		// The buffer was sized from the map before the last allocations;
		// a copy that would not fit is not made.
		if ((*count + 1) * descriptor_size > capacity) {
			all_fit = false;
			continue;
		}
		memcpy(reinterpret_cast<uint8_t *>(runtime) + *count * descriptor_size, d, descriptor_size);
		*count += 1;
	}
	return all_fit;
}

void enter_runtime_virtual_map(const exit_boot_context *context, uint32_t descriptor_size,
			       uint32_t descriptor_version)
{
	if (novamap_flag)
		return;
	if (!context->runtime_overflow) {
		EFI_STATUS status = system_table->RuntimeServices->SetVirtualAddressMap(
			context->runtime_count * descriptor_size, descriptor_size, descriptor_version,
			context->runtime_descriptors);
		if (status == EFI_SUCCESS)
			return;
	}
	mark_runtime_unmapped(context->final_map);
}

}

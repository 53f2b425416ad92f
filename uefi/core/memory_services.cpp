// The stub's layer over the firmware's memory services: the memory map
// record, the page allocations with their shared rules, and the lookup of
// configuration tables (include/uefi/memory_services.h).

#include "uefi/memory_services.h"

#include <string.h>

#include "efi/boot_services.h"
#include "efi/system_table.h"
#include "efi/tovak_tables.h"
#include "uefi/firmware.h"

namespace {

// Addresses handed out must lie, with their whole range, below 4 GiB: the
// callers keep them in 32 bits.
constexpr uint64_t kAddressLimit = 1ull << 32;

uint64_t page_bytes(uint64_t pages)
{
	return pages << EFI_PAGE_SHIFT;
}

// ((x - 1) | (alignment - 1)) + 1: x rounded up to a power of two, 0 staying 0.
uint64_t align_up(uint64_t x, uint32_t alignment)
{
	return ((x - 1) | static_cast<uint64_t>(alignment - 1)) + 1;
}

}  // namespace

extern "C" {

EFI_STATUS fetch_memory_map(boot_memory_map **map, bool install)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	UINTN reported_bytes = 0;
	UINTN map_key = 0;
	// Firmware reports the descriptor size with the sizing answer; should one
	// leave it unwritten, the spare room is counted in standard descriptors.
	UINTN descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
	UINT32 descriptor_version = 0;
	EFI_STATUS status = bs->GetMemoryMap(&reported_bytes, nullptr, &map_key, &descriptor_size,
					     &descriptor_version);
	if (status != EFI_BUFFER_TOO_SMALL || !memory_descriptor_size_usable(descriptor_size))
		return EFI_LOAD_ERROR;

	// The spare room lets the map be captured after the allocations made
	// since the sizing call (this pool's own among them), and captured
	// again in place when ExitBootServices finds it stale.
	const uint32_t capacity = reported_bytes + MEMORY_MAP_SPARE_DESCRIPTORS * descriptor_size;
	// A published map is the kernel's to keep; reclaim memory tells it so.
	const EFI_MEMORY_TYPE type = install ? EfiACPIReclaimMemory : EfiLoaderData;
	boot_memory_map *record;
	status = bs->AllocatePool(type, sizeof(boot_memory_map) + capacity, reinterpret_cast<VOID **>(&record));
	if (EFI_ERROR(status))
		return status;

	// Installed before the capture, so the captured map already shows what
	// the firmware allocated for the installation.
	if (install) {
		status = bs->InstallConfigurationTable(&TOVAK_EFI_BOOT_MEMORY_MAP_TABLE_GUID, record);
		if (EFI_ERROR(status)) {
			bs->FreePool(record);
			return status;
		}
	}

	record->map_bytes = capacity;
	record->capacity_bytes = capacity;
	status = bs->GetMemoryMap(&record->map_bytes, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(record->descriptors),
				  &record->map_key, &record->descriptor_size, &record->descriptor_version);
	// A map that cannot be walked is no map: every reader divides by the
	// stride or steps by it.
	if (!EFI_ERROR(status) && !memory_descriptor_size_usable(record->descriptor_size))
		status = EFI_LOAD_ERROR;
	if (EFI_ERROR(status)) {
		if (install)
			bs->InstallConfigurationTable(&TOVAK_EFI_BOOT_MEMORY_MAP_TABLE_GUID, nullptr);
		bs->FreePool(record);
		return status;
	}

	*map = record;
	return EFI_SUCCESS;
}

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *address, uint32_t limit)
{
	// The last byte of the last whole page that ends at or below limit; the
	// wrap of 0xffffffff + 1 to 0 and back makes that limit no bound.
	const uint32_t highest = ((limit + 1) & ~(STUB_PAGE_BYTES - 1)) - 1;
	EFI_PHYSICAL_ADDRESS memory = highest;
	EFI_STATUS status = system_table->BootServices->AllocatePages(
		AllocateMaxAddress, STUB_PAGE_MEMORY_TYPE, stub_pages_for_bytes(size), &memory);
	if (EFI_ERROR(status))
		return status;
	*address = static_cast<uint32_t>(memory);
	return EFI_SUCCESS;
}

void free_page_range(uint32_t size, uint32_t address)
{
	if (size == 0)
		return;
	system_table->BootServices->FreePages(address, stub_pages_for_bytes(size));
}

EFI_STATUS allocate_pages_first_fit(uint32_t size, uint32_t alignment, uint32_t *address, uint32_t minimum)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	boot_memory_map *map;
	EFI_STATUS status = fetch_memory_map(&map, false);
	if (EFI_ERROR(status))
		return status;

	const uint32_t pages = stub_pages_for_bytes(size);
	const uint64_t bytes = page_bytes(pages);
	if (alignment < STUB_PAGE_BYTES)
		alignment = STUB_PAGE_BYTES;

	// Map order, not address order: the first range that qualifies wins.
	status = EFI_NOT_FOUND;
	for (uint32_t i = 0; i < map->map_bytes / map->descriptor_size; ++i) {
		const EFI_MEMORY_DESCRIPTOR *d = boot_memory_map_descriptor(map, i);
		if (d->Type != EfiConventionalMemory)
			continue;
		// Memory that may be unplugged is no place for the kernel.
		if (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE)
			continue;
		if (d->NumberOfPages < pages)
			continue;
		const uint64_t start = d->PhysicalStart > minimum ? d->PhysicalStart : minimum;
		const uint64_t candidate = align_up(start, alignment);
		if (candidate + bytes > d->PhysicalStart + page_bytes(d->NumberOfPages))
			continue;
		// The part of a range below 4 GiB stays usable; beyond it nothing is.
		if (candidate >= kAddressLimit || candidate + bytes > kAddressLimit)
			continue;
		EFI_PHYSICAL_ADDRESS memory = candidate;
		if (EFI_ERROR(bs->AllocatePages(AllocateAddress, STUB_PAGE_MEMORY_TYPE, pages, &memory)))
			continue;
		*address = static_cast<uint32_t>(candidate);
		status = EFI_SUCCESS;
		break;
	}

	bs->FreePool(map);
	return status;
}

void *find_configuration_table(EFI_GUID guid)
{
	const EFI_CONFIGURATION_TABLE *tables = system_table->ConfigurationTable;
	for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i) {
		if (memcmp(&tables[i].VendorGuid, &guid, sizeof(EFI_GUID)) == 0)
			return tables[i].VendorTable;
	}
	return nullptr;
}

}

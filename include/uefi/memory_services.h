/*
 * The stub's layer over the firmware's memory and configuration-table
 * services, and the placement of the kernel.
 *
 * Page rules of every routine of the stub that allocates firmware pages:
 * pages are 4096 bytes, a byte size becomes ceil(size / 4096) pages
 * (stub_pages_for_bytes), every allocation is of type EfiLoaderData, and a
 * range is given back with free_page_range and the byte size it was
 * allocated with, so that the page count matches.
 */
#ifndef TOVAK_UEFI_MEMORY_SERVICES_H
#define TOVAK_UEFI_MEMORY_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#include "efi/loaded_image.h"
#include "efi/types.h"

constexpr uint32_t STUB_PAGE_BYTES = 4096;
constexpr EFI_MEMORY_TYPE STUB_PAGE_MEMORY_TYPE = EfiLoaderData;

/* ceil(bytes / 4096), without the wrap of bytes + 4095 near 0xffffffff. */
constexpr uint32_t stub_pages_for_bytes(uint32_t bytes)
{
	return (bytes >> 12) + ((bytes & 0xfff) != 0 ? 1 : 0);
}

/*
 * Whether a DescriptorSize reported by GetMemoryMap can be walked: at least
 * one EFI_MEMORY_DESCRIPTOR, and a multiple of 4 so that every descriptor
 * keeps its 64-bit fields word-aligned. A map with any other stride counts
 * as a failed GetMemoryMap (EFI_LOAD_ERROR) wherever one is read.
 */
constexpr bool memory_descriptor_size_usable(uint32_t size)
{
	return size >= sizeof(EFI_MEMORY_DESCRIPTOR) && size % 4 == 0;
}

/* Room for this many descriptors more than the sizing call reported. */
constexpr uint32_t MEMORY_MAP_SPARE_DESCRIPTORS = 32;

/* The kernel region. */
constexpr uint32_t KERNEL_BASE_GRANULE = 0x200000;
/* An allocation at most this far past a 2 MiB boundary takes that boundary. */
constexpr uint32_t KERNEL_BASE_ROUNDING_THRESHOLD = 0x3000;
/* The region starts this far above kernel_base ... */
constexpr uint32_t KERNEL_REGION_OFFSET = 0x3000;
/* ... and is at least this large, */
constexpr uint32_t KERNEL_REGION_MIN_BYTES = 0x2000000;
/* cut from a first-fit allocation this much larger than the region. */
constexpr uint32_t KERNEL_REGION_SLACK = KERNEL_BASE_GRANULE;
/* kernel_destination = kernel_base + kernel_load_offset. */
constexpr uint32_t kernel_load_offset = 0x8000;

extern "C" {

/*
 * The firmware memory map in one pool allocation. Published for the kernel
 * as a configuration table, so every offset is fixed.
 */
struct boot_memory_map {
	/* GetMemoryMap's MemoryMapSize: the room before, the bytes written after. */
	uint32_t map_bytes;
	/* The stride of the descriptors, not necessarily their structure size. */
	uint32_t descriptor_size;
	uint32_t descriptor_version;
	/* What ExitBootServices needs. */
	uint32_t map_key;
	/* Bytes of descriptor room behind the header. */
	uint32_t capacity_bytes;
	/* Never written. */
	uint32_t reserved;
	/* EFI_MEMORY_DESCRIPTORs, descriptor_size bytes apart. */
	alignas(8) uint8_t descriptors[];
};

static_assert(offsetof(boot_memory_map, map_bytes) == 0, "boot_memory_map layout");
static_assert(offsetof(boot_memory_map, descriptor_size) == 4, "boot_memory_map layout");
static_assert(offsetof(boot_memory_map, descriptor_version) == 8, "boot_memory_map layout");
static_assert(offsetof(boot_memory_map, map_key) == 12, "boot_memory_map layout");
static_assert(offsetof(boot_memory_map, capacity_bytes) == 16, "boot_memory_map layout");
static_assert(offsetof(boot_memory_map, descriptors) == 24, "boot_memory_map layout");
static_assert(sizeof(boot_memory_map) == 24, "boot_memory_map header is 24 bytes");

/* The descriptor at index i of a captured map. */
inline EFI_MEMORY_DESCRIPTOR *boot_memory_map_descriptor(boot_memory_map *map, uint32_t i)
{
	return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->descriptors + i * map->descriptor_size);
}

/*
 * Captures the memory map into a new boot_memory_map. With install the
 * record is EfiACPIReclaimMemory and installed under
 * TOVAK_EFI_BOOT_MEMORY_MAP_TABLE_GUID before the capture; else it is
 * EfiLoaderData and the caller frees it with FreePool. On failure nothing
 * stays allocated or installed and *map is not written; a sizing call or a
 * capture that reports an unusable descriptor size fails with
 * EFI_LOAD_ERROR.
 */
EFI_STATUS fetch_memory_map(boot_memory_map **map, bool install);

/* Pages anywhere below the last whole page that ends at or below limit. */
EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *address, uint32_t limit);

/* Gives back a range of size bytes; size 0 does nothing. The firmware's status is dropped. */
void free_page_range(uint32_t size, uint32_t address);

/*
 * Pages at the first conventional, not hot-pluggable range of the memory
 * map (map order, not address order) that holds them at or above minimum,
 * aligned to alignment (a power of two; below 4096 counts as 4096), and
 * ending at or below 4 GiB. EFI_NOT_FOUND when none takes them.
 */
EFI_STATUS allocate_pages_first_fit(uint32_t size, uint32_t alignment, uint32_t *address,
				    uint32_t minimum);

/* The VendorTable of the first configuration table with this GUID, or NULL. */
void *find_configuration_table(EFI_GUID guid);

/*
 * Reserves the region into which the kernel is decompressed and chooses
 * kernel_base. Outputs the image address (kernel_base + 0x8000, the
 * kernel_destination), the image size (0), and the reserved range, which a
 * failed boot gives back with free_page_range. The region is 32 MiB, or
 * larger when the payload's decompressed size needs more room. The loaded
 * image and the image handle are not used. On failure nothing is written.
 */
EFI_STATUS reserve_kernel_region(uint32_t *image_address, uint32_t *image_size,
				 uint32_t *reserve_address, uint32_t *reserve_size,
				 EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_HANDLE image_handle);

/*
 * Copies an image into new pages, at preferred_address when the firmware
 * gives them, else at the first fit above minimum. *image_address is the
 * image on entry and its copy on success; the old pages stay allocated.
 */
EFI_STATUS move_image_to_usable_memory(uint32_t *image_address, uint32_t image_size,
				       uint32_t allocation_size, uint32_t preferred_address,
				       uint32_t alignment, uint32_t minimum);

/*
 * Makes [start, start + code_size) read-only and executable and the rest of
 * [start, start + size) non-executable, as far as the firmware's memory
 * attribute protocol allows; failures are only reported.
 */
void protect_image_code_region(uint32_t start, uint32_t size, uint32_t code_size);

}

#endif

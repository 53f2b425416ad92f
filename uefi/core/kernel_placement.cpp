// Where the kernel goes: the region that the bare path later decompresses
// the kernel into, and the copy of an image into usable memory
// (include/uefi/memory_services.h).

#include "uefi/memory_services.h"

#include <string.h>

#include "efi/boot_services.h"
#include "efi/system_table.h"
#include "uefi/console.h"
#include "uefi/firmware.h"

// The payload's decompressed size, little-endian, in the image behind the
// compressed kernel (boot/payload.S). Hidden, so that it is reached
// relative to the program counter; bytes, since it need not be aligned.
extern "C" __attribute__((visibility("hidden"))) const uint8_t decompressed_size_word[4];

namespace {

// The region holds the kernel from kernel_destination on: the bytes of the
// region below it (the section page table among them) come first.
constexpr uint32_t kRegionBytesBelowKernel = kernel_load_offset - KERNEL_REGION_OFFSET;

uint32_t payload_decompressed_size()
{
	const uint8_t *p = decompressed_size_word;
	return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The region for a kernel of kernel_bytes: 32 MiB, or the whole pages that
// the kernel and the bytes below it need. In 64 bits: a size near 4 GiB
// must not wrap into a small region.
uint64_t kernel_region_bytes(uint32_t kernel_bytes)
{
	const uint64_t needed = (static_cast<uint64_t>(kernel_bytes) + kRegionBytesBelowKernel + STUB_PAGE_BYTES - 1) &
				~static_cast<uint64_t>(STUB_PAGE_BYTES - 1);
	return needed > KERNEL_REGION_MIN_BYTES ? needed : KERNEL_REGION_MIN_BYTES;
}

void *pointer_to(uint32_t address)
{
	return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

}  // namespace

extern "C" {

EFI_STATUS reserve_kernel_region(uint32_t *image_address, uint32_t *image_size, uint32_t *reserve_address,
				 uint32_t *reserve_size, EFI_LOADED_IMAGE_PROTOCOL *, EFI_HANDLE)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	// The allocation is 2 MiB larger than the region, so that a 2 MiB
	// boundary for kernel_base is found inside it wherever it lies.
	const uint64_t region = kernel_region_bytes(payload_decompressed_size());
	const uint64_t request = region + KERNEL_REGION_SLACK;
	uint32_t a = 0;
	EFI_STATUS status = request > UINT32_MAX ? EFI_OUT_OF_RESOURCES
						 : allocate_pages_first_fit(static_cast<uint32_t>(request), STUB_PAGE_BYTES, &a, 0);
	if (EFI_ERROR(status)) {
		log_printf(LOG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
		return status;
	}

	// An allocation just past a 2 MiB boundary takes that boundary: the
	// region starts 12 KiB above kernel_base, which may lie below the
	// allocation.
	const uint32_t m = a & (KERNEL_BASE_GRANULE - 1);
	uint32_t kernel_base = a - m;
	if (m > KERNEL_BASE_ROUNDING_THRESHOLD) {
		kernel_base += KERNEL_BASE_GRANULE;
		log_printf(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
			   static_cast<unsigned long>(a), static_cast<unsigned long>(kernel_base));
	}

	// The region starts at or above a, at most 2 MiB less a page above it;
	// what the allocation holds below and above the region goes back.
	const uint32_t region_start = kernel_base + KERNEL_REGION_OFFSET;
	const uint32_t bytes_below = region_start - a;
	if (bytes_below != 0)
		bs->FreePages(a, bytes_below / STUB_PAGE_BYTES);
	const uint32_t region_end = region_start + static_cast<uint32_t>(region);
	bs->FreePages(region_end, (KERNEL_REGION_SLACK - bytes_below) / STUB_PAGE_BYTES);

	// The image needs no pages of its own: it lies inside the region.
	*image_address = kernel_base + kernel_load_offset;
	*image_size = 0;
	*reserve_address = region_start;
	*reserve_size = static_cast<uint32_t>(region);
	log_printf(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
		   static_cast<unsigned long>(*image_address), static_cast<unsigned long>(region_start));
	return EFI_SUCCESS;
}

EFI_STATUS move_image_to_usable_memory(uint32_t *image_address, uint32_t image_size, uint32_t allocation_size,
				       uint32_t preferred_address, uint32_t alignment, uint32_t minimum)
{
	if (image_address == nullptr || image_size == 0 || image_size > allocation_size)
		return EFI_INVALID_PARAMETER;

	EFI_PHYSICAL_ADDRESS preferred = preferred_address;
	uint32_t new_address = preferred_address;
	EFI_STATUS status = system_table->BootServices->AllocatePages(
		AllocateAddress, STUB_PAGE_MEMORY_TYPE, stub_pages_for_bytes(allocation_size), &preferred);
	if (EFI_ERROR(status)) {
		status = allocate_pages_first_fit(allocation_size, alignment, &new_address, minimum);
		if (EFI_ERROR(status)) {
			log_printf(LOG_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
			return status;
		}
	}

	// The old image stays where it is: whoever allocated it gives it back.
	memcpy(pointer_to(new_address), pointer_to(*image_address), image_size);
	*image_address = new_address;
	return EFI_SUCCESS;
}

}

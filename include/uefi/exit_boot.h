/*
 * Leaving the firmware's boot services: the buffer for the runtime part of
 * the memory map, the exit protocol with its one retry, the callback that
 * records the final memory map in the devicetree, the runtime virtual
 * addresses and the virtual map handed to SetVirtualAddressMap.
 *
 * From the first ExitBootServices call on, the firmware may have shut its
 * boot services down in part, even when the call failed: after it the stub
 * calls nothing but GetMemoryMap, ExitBootServices and SetVirtualAddressMap,
 * prints nothing and frees nothing, on every path back to the firmware.
 */
#ifndef TOVAK_UEFI_EXIT_BOOT_H
#define TOVAK_UEFI_EXIT_BOOT_H

#include <stdint.h>

#include "efi/types.h"

struct boot_memory_map;

/* Runtime virtual addresses are handed out upward from here. */
constexpr uint64_t RUNTIME_VIRTUAL_BASE = 0x20000000;

/* What the exit callback works on; it lives on the stack of its builder. */
struct exit_boot_context {
	boot_memory_map *final_map;                 /* written by the callback */
	EFI_MEMORY_DESCRIPTOR *runtime_descriptors; /* NULL with novamap_flag */
	uint32_t runtime_count;                     /* descriptors copied there */
	uint32_t new_devicetree;                    /* the tree being built */
	uint32_t runtime_capacity;                  /* bytes of runtime_descriptors */
	bool runtime_overflow;                      /* more runtime descriptors than fit */
};

typedef EFI_STATUS (*exit_boot_callback)(boot_memory_map *map, exit_boot_context *context);

extern "C" {

/* Set just before the first ExitBootServices call; never cleared. */
extern uint8_t boot_services_exit_started;

/*
 * An EfiLoaderData pool of the memory map's present size for the runtime
 * descriptors; *bytes receives that size, *descriptor_size and
 * *descriptor_version what the firmware reported with it. EFI_LOAD_ERROR
 * when the size probe fails or reports an unusable descriptor size, else
 * the status of AllocatePool.
 */
EFI_STATUS allocate_runtime_map_buffer(EFI_MEMORY_DESCRIPTOR **buffer, uint32_t *bytes,
				       uint32_t *descriptor_size, uint32_t *descriptor_version);

/*
 * Fetches the memory map (published for the kernel), lets callback record
 * it and calls ExitBootServices; a stale map key gets one more round, and
 * a map read again with an unusable descriptor size ends it with
 * EFI_LOAD_ERROR. A failure before the first ExitBootServices call leaves
 * nothing allocated.
 */
EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, exit_boot_context *context,
			       exit_boot_callback callback);

/*
 * The exit callback: assigns the runtime virtual addresses in map and
 * writes the map's place and shape into /chosen of the new devicetree, in
 * place. Allocates, frees and prints nothing.
 */
EFI_STATUS record_final_memory_map(boot_memory_map *map, exit_boot_context *context);

/*
 * Gives every EFI_MEMORY_RUNTIME descriptor of the map its virtual address
 * (its physical one with novamap_flag) and copies it to runtime, up to
 * capacity bytes. *count receives the number copied; false when some did
 * not fit.
 */
bool assign_runtime_virtual_addresses(uint8_t *descriptors, uint32_t map_bytes,
				      uint32_t descriptor_size, EFI_MEMORY_DESCRIPTOR *runtime,
				      uint32_t capacity, uint32_t *count);

/*
 * After the exit, unless novamap_flag is set: SetVirtualAddressMap with the
 * copied descriptors. When the copy was incomplete or the call fails, the
 * runtime descriptors of the final map get VirtualStart all ones instead.
 */
void enter_runtime_virtual_map(const exit_boot_context *context, uint32_t descriptor_size,
			       uint32_t descriptor_version);

}

#endif

// The boot heap: a bump allocator with a live-block count, from which the
// .xz decoder takes its state. Blocks are never reused one by one; the heap
// only grows and is emptied as a whole when the last live block goes.

#include "boot_decompress.h"

static_assert(sizeof(uintptr_t) == 4, "the boot heap works on 32-bit addresses");

extern "C" {

uintptr_t boot_heap_start;
uintptr_t boot_heap_end;
uintptr_t boot_heap_next;
int32_t boot_heap_live_blocks;

void *boot_heap_alloc(int32_t size)
{
	if (size < 0)
		return nullptr;

	uintptr_t base = boot_heap_next ? boot_heap_next : boot_heap_start;
	uintptr_t block = (base + 7) & ~uintptr_t(7);
	uintptr_t end = block + uintptr_t(size);

	// A request whose rounding or end passes 2^32 cannot be placed. Its end
	// saturates, so, like any refused request, it blocks the heap until the
	// heap is emptied.
	if (block < base || end < block) {
		boot_heap_next = UINTPTR_MAX;
		return nullptr;
	}

	// Advanced before the bound test: after a refusal every later request
	// fails too. A block ending exactly at boot_heap_end is refused; an end
	// of 0 means no bound (end - 1 is then the top of the address space).
	boot_heap_next = end;
	if (end > boot_heap_end - 1)
		return nullptr;

	boot_heap_live_blocks = int32_t(uint32_t(boot_heap_live_blocks) + 1);
	return reinterpret_cast<void *>(block);
}

void boot_heap_free(void *)
{
	boot_heap_live_blocks = int32_t(uint32_t(boot_heap_live_blocks) - 1);
	if (boot_heap_live_blocks == 0)
		boot_heap_next = boot_heap_start;
}

}

// The memory-start probe. This build reads no devicetree yet: the start of
// RAM is the guess made from the running address.

#include <stdint.h>

extern "C" uint32_t probe_memory_start(uint32_t guess, uintptr_t)
{
	return guess;
}

// Shared by the decoder benchmark programs (xz_bench.cpp, xz_profile.cpp).
#ifndef TOVAK_XZ_BENCH_H
#define TOVAK_XZ_BENCH_H

#include <stdint.h>

// The parts of the decoder that xz_profile.elf tells apart.
enum {
	kBenchLzma2,
	kBenchBcj,
	kBenchCrc32,
	kBenchString,   // memcpy, memmove, memset
	kBenchParts
};

extern "C" {
uint32_t read_cycle_counter(void);
void start_cycle_counter(void);
uint32_t semihosting_call(uint32_t op, const void *arg);
void bench_main(void);
// In xz_profile.elf only: the instructions of each part.
const uint32_t *bench_parts(void) __attribute__((weak));
}

#endif

// The decoder's instructions by part, for bench.py: linked into
// xz_profile.elf with --wrap around the entry points of the parts, each
// wrapper reads the cycle counter (one per instruction under icount) on
// the way in and out and charges the instructions in between to its part,
// less those of the parts it calls itself. The calls are few (the LZMA2
// and BCJ runs once per stream, CRC32 once, the memory routines once per
// uncompressed chunk and filter step), so the wrappers' own cost is lost
// in the noise.

#include <stdint.h>

#include "xz_bench.h"

extern "C" {
int __real_xz_dec_lzma2_run(void *state, void *buffers);
int __real_xz_dec_bcj_run(void *state, void *lzma2, void *buffers);
uint32_t __real_xz_crc32(const uint8_t *buf, uint32_t size, uint32_t crc);
void *__real_memcpy(void *dest, const void *src, uint32_t n);
void *__real_memmove(void *dest, const void *src, uint32_t n);
void *__real_memset(void *dest, int c, uint32_t n);
}

namespace {

uint32_t spent[kBenchParts];
int current = -1;   // the part running now; -1: none (the stream code)
uint32_t mark;

// Charges the instructions since the last mark to the running part and
// makes `part` the running one; returns the previous one.
int enter(int part)
{
	uint32_t now = read_cycle_counter();
	if (current >= 0)
		spent[current] += now - mark;
	int previous = current;
	current = part;
	mark = read_cycle_counter();
	return previous;
}

}  // namespace

extern "C" {

const uint32_t *bench_parts(void)
{
	return spent;
}

int __wrap_xz_dec_lzma2_run(void *state, void *buffers)
{
	int previous = enter(kBenchLzma2);
	int result = __real_xz_dec_lzma2_run(state, buffers);
	enter(previous);
	return result;
}

int __wrap_xz_dec_bcj_run(void *state, void *lzma2, void *buffers)
{
	int previous = enter(kBenchBcj);
	int result = __real_xz_dec_bcj_run(state, lzma2, buffers);
	enter(previous);
	return result;
}

uint32_t __wrap_xz_crc32(const uint8_t *buf, uint32_t size, uint32_t crc)
{
	int previous = enter(kBenchCrc32);
	uint32_t result = __real_xz_crc32(buf, size, crc);
	enter(previous);
	return result;
}

void *__wrap_memcpy(void *dest, const void *src, uint32_t n)
{
	int previous = enter(kBenchString);
	void *result = __real_memcpy(dest, src, n);
	enter(previous);
	return result;
}

void *__wrap_memmove(void *dest, const void *src, uint32_t n)
{
	int previous = enter(kBenchString);
	void *result = __real_memmove(dest, src, n);
	enter(previous);
	return result;
}

void *__wrap_memset(void *dest, int c, uint32_t n)
{
	int previous = enter(kBenchString);
	void *result = __real_memset(dest, c, n);
	enter(previous);
	return result;
}

}

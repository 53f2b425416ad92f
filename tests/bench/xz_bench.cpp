// Decodes the stream at a fixed address with the decoder build it is
// linked with (the boot image's, or the yardstick's) and prints
// "XZBENCH instructions=<hex> result=ok|failed: <message>", in
// xz_profile.elf followed by " parts=<lzma2>,<bcj>,<crc32>,<string>".

#include <stdint.h>

#include "boot_decompress.h"
#include "xz_bench.h"

namespace {

constexpr uintptr_t kParams = 0x4ffff000;
constexpr uintptr_t kStream = 0x50000000;
constexpr uintptr_t kOutput = 0x40008000;
uint8_t heap[0x10000] __attribute__((aligned(8)));
const char *failure;

void record_failure(const char *message)
{
	failure = message;
}

char *put_hex(char *p, uint32_t v)
{
	for (int shift = 28; shift >= 0; shift -= 4)
		*p++ = "0123456789abcdef"[(v >> shift) & 0xf];
	return p;
}

char *put_text(char *p, const char *s)
{
	while (*s)
		*p++ = *s++;
	return p;
}

}  // namespace

void bench_main(void)
{
	const volatile uint32_t *params = reinterpret_cast<const volatile uint32_t *>(kParams);
	boot_heap_start = reinterpret_cast<uintptr_t>(heap);
	boot_heap_end = boot_heap_start + sizeof(heap);

	start_cycle_counter();
	uint32_t before = read_cycle_counter();
	int result = xz_decompress_buffer(reinterpret_cast<const uint8_t *>(kStream), params[0],
					  reinterpret_cast<uint8_t *>(kOutput), params[1],
					  record_failure);
	uint32_t after = read_cycle_counter();

	char line[200];
	char *p = put_text(line, "XZBENCH instructions=");
	p = put_hex(p, after - before);
	p = put_text(p, result == 0 ? " result=ok" : " result=failed: ");
	if (result != 0)
		p = put_text(p, failure);
	if (bench_parts) {
		const uint32_t *parts = bench_parts();
		p = put_text(p, " parts=");
		for (int i = 0; i < kBenchParts; ++i) {
			if (i)
				p = put_text(p, ",");
			p = put_hex(p, parts[i]);
		}
	}
	p = put_text(p, "\n");
	*p = 0;
	semihosting_call(0x04, line);  // SYS_WRITE0
	static const uint32_t exit_block[2] = {0x20026, 0};  // application exit, status 0
	semihosting_call(0x20, exit_block);                    // SYS_EXIT_EXTENDED
}

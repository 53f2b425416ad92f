// The decompressor driver and the fatal-error path of the bare boot path.
//
// The bare path has no output device: texts go to a character output that
// does nothing, so a fatal error shows only as a processor that has stopped
// in halt_with_message.

#include "boot_decompress.h"

extern "C" {

// The payload: the .xz stream followed by the 32-bit decompressed size.
extern const uint8_t payload_start[];
extern const uint8_t payload_end[];

uintptr_t kernel_output_start;
uint32_t boot_machine_type;

static void boot_putc(char)
{
}

void emit_boot_text(const char *text)
{
	while (*text)
		boot_putc(*text++);
}

void halt_with_message(const char *message)
{
	emit_boot_text("\n\n");
	emit_boot_text(message);
	emit_boot_text("\n\n -- System halted");
	for (;;)
		__asm__ volatile("");
}

void division_by_zero_trap(void)
{
	halt_with_message("Attempting division by 0!");
}

// The compiler's division routines call these on a zero divisor.
__attribute__((noreturn)) void __aeabi_idiv0(void) __attribute__((alias("division_by_zero_trap")));
__attribute__((noreturn)) void __aeabi_ldiv0(void) __attribute__((alias("division_by_zero_trap")));

static uint32_t read_le32_bytes(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void run_decompression(uintptr_t output_start, uintptr_t heap_start, uintptr_t heap_end,
		       uint32_t machine_type)
{
	kernel_output_start = output_start;
	boot_heap_start = heap_start;
	boot_heap_end = heap_end;
	boot_machine_type = machine_type;

	emit_boot_text("Uncompressing Tovak...");

	// The length includes the size word behind the stream; the decoder stops
	// at the stream's footer and never consumes it.
	const uint32_t length = uint32_t(payload_end - payload_start);
	const uint32_t kernel_size = read_le32_bytes(payload_start + length - 4);
	int result = xz_decompress_buffer(payload_start, length,
					  reinterpret_cast<uint8_t *>(output_start), kernel_size,
					  halt_with_message);
	if (result != 0)
		halt_with_message("decompressor returned an error");

	emit_boot_text(" done, booting the kernel.\n");
}

void buffer_overflow_trap(uint32_t, uint32_t, uint32_t)
{
	halt_with_message("detected buffer overflow");
}

}

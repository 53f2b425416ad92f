/*
 * The decompressor driver, the boot heap and the .xz wrapper of the bare
 * boot path. All of it runs after the GOT fix-up and the BSS clearing, on
 * boot_stack, on one processor.
 */
#ifndef TOVAK_BOOT_DECOMPRESS_H
#define TOVAK_BOOT_DECOMPRESS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decompresses the payload to output_start; returns only on success. */
void run_decompression(uintptr_t output_start, uintptr_t heap_start,
		       uintptr_t heap_end, uint32_t machine_type);

/* Emits the message, then spins for ever. */
__attribute__((noreturn)) void halt_with_message(const char *message);
/* Called by the compiler's division routines on a zero divisor. */
__attribute__((noreturn)) void division_by_zero_trap(void);
/* Called when a string routine detects a buffer overflow. */
__attribute__((noreturn)) void buffer_overflow_trap(uint32_t reason, uint32_t available,
						    uint32_t requested);

/* Hands each byte of the text to the character output (which shows nothing). */
void emit_boot_text(const char *text);

/*
 * Bump allocator over [boot_heap_start, boot_heap_end): 8-byte aligned
 * blocks without headers; the heap empties when the last live block is
 * released. boot_heap_end 0 means no upper bound.
 */
void *boot_heap_alloc(int32_t size);
void boot_heap_free(void *address);

extern uintptr_t boot_heap_start;
extern uintptr_t boot_heap_end;
extern uintptr_t boot_heap_next;
extern int32_t boot_heap_live_blocks;
extern uintptr_t kernel_output_start;
extern uint32_t boot_machine_type;

typedef void (*boot_error_handler)(const char *message);

/*
 * Decodes the .xz stream at input (input_length bytes, trailing bytes after
 * the stream ignored) into output, writing at most output_size bytes.
 * Returns 0 on success, or -1 after calling error_handler with the reason.
 */
int xz_decompress_buffer(const uint8_t *input, uint32_t input_length, uint8_t *output,
			 uint32_t output_size, boot_error_handler error_handler);

/* The messages of the .xz wrapper and the driver. */
#define XZ_MSG_OUT_OF_MEMORY   "XZ decompressor ran out of memory"
#define XZ_MSG_WRONG_MAGIC     "Input is not in the XZ format (wrong magic bytes)"
#define XZ_MSG_UNSUPPORTED     "Input was encoded with settings that are not supported by this XZ decoder"
#define XZ_MSG_CORRUPT         "XZ-compressed data is corrupt"
#define XZ_MSG_BUG             "Bug in the XZ decompressor"

#ifdef __cplusplus
}
#endif

#endif

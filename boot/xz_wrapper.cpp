// One-call wrapper around the XZ Embedded decoder: decodes a whole .xz
// stream into its place and turns the decoder's result into a message.

#include "xz_config.h"

extern "C" int xz_decompress_buffer(const uint8_t *input, uint32_t input_length, uint8_t *output,
				    uint32_t output_size, boot_error_handler error_handler)
{
	xz_crc32_table_build();

	// Single-call mode: the output buffer is the dictionary, so no
	// dictionary limit applies and only the decoder state is allocated.
	struct xz_dec *state = xz_decoder_create(XZ_SINGLE, 0);
	if (!state) {
		error_handler(XZ_MSG_OUT_OF_MEMORY);
		return -1;
	}

	struct xz_buf buffers;
	buffers.in = input;
	buffers.in_pos = 0;
	buffers.in_size = input_length;
	buffers.out = output;
	buffers.out_pos = 0;
	// Bounded by the kernel's size: a damaged stream that would decode past
	// the room the caller provides ends as a buffer error.
	buffers.out_size = output_size;

	enum xz_ret result = xz_decoder_process(state, &buffers);
	xz_decoder_free(state);

	const char *message;
	switch (result) {
	case XZ_STREAM_END:
		return 0;
	case XZ_MEM_ERROR:
		message = XZ_MSG_OUT_OF_MEMORY;
		break;
	case XZ_FORMAT_ERROR:
		message = XZ_MSG_WRONG_MAGIC;
		break;
	case XZ_OPTIONS_ERROR:
		message = XZ_MSG_UNSUPPORTED;
		break;
	case XZ_DATA_ERROR:
	case XZ_BUF_ERROR:
		message = XZ_MSG_CORRUPT;
		break;
	default:
		message = XZ_MSG_BUG;
		break;
	}
	error_handler(message);
	return -1;
}

/*
 * The compressed kernel (an .xz stream) and, directly behind the stream's
 * footer, the 32-bit little-endian decompressed size. The build passes the
 * two files as PAYLOAD_XZ and PAYLOAD_SIZE.
 */
	.section .payload, "a"
	.globl payload_start
	.globl compressed_payload
	.globl decompressed_size_word
	.globl payload_end
payload_start:
compressed_payload:
	.incbin	PAYLOAD_XZ
decompressed_size_word:
	.incbin	PAYLOAD_SIZE
payload_end:

// Console output and log levels (include/uefi/console.h).
//
// Nothing here allocates: the message line and the UTF-16 chunk are stack
// buffers, so an out-of-memory condition can still be reported.

#include "uefi/console.h"

#include <stdarg.h>

#include "uefi/firmware.h"
#include "uefi/formatter.h"

int32_t log_threshold = LOG_THRESHOLD_DEFAULT;

namespace {

const char kPrefix[] = "EFI stub: ";
const char kTruncated[] = "[Message truncated]\n";

// A chunk holds at most 127 units and its 0 unit: a character (at most two
// units, a CR and LF or a surrogate pair) is appended only while fewer than
// 126 are held.
constexpr uint32_t kChunkUnits = 130;
constexpr uint32_t kChunkFlushAt = 126;

bool is_level_digit(char c)
{
	return c >= '0' && c <= '7';
}

uint32_t leading_ones(uint8_t byte)
{
	uint32_t k = 0;
	while (k < 8 && (byte & (0x80u >> k)))
		++k;
	return k;
}

// Continuation bytes that the shortest UTF-8 encoding of value needs.
uint32_t continuation_bytes(uint32_t value)
{
	if (value < 0x80)
		return 0;
	if (value < 0x800)
		return 1;
	if (value < 0x10000)
		return 2;
	return 3;
}

// Decodes the well-formed UTF-8 sequence at s into *value and returns its
// length, or returns 0 when s does not start one. Reading stops at the
// first byte that is no continuation byte, so never passes the NUL.
uint32_t decode_utf8(const uint8_t *s, uint32_t *value)
{
	uint32_t k = leading_ones(s[0]);
	if (k < 2 || k > 4)
		return 0;
	uint32_t v = s[0] & ((1u << (7 - k)) - 1);
	for (uint32_t i = 1; i < k; ++i) {
		if ((s[i] & 0xc0) != 0x80)
			return 0;
		v = v * 64 + (s[i] & 0x3f);
	}
	if (v >= 0x110000 || (v >= 0xd800 && v <= 0xdfff) || continuation_bytes(v) != k - 1)
		return 0;
	*value = v;
	return k;
}

}  // namespace

extern "C" {

EFI_STATUS console_write_utf16(const CHAR16 *text)
{
	EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = system_table->ConOut;
	if (!out)
		return EFI_UNSUPPORTED;
	return out->OutputString(out, text);
}

void console_write_utf8(const char *text)
{
	CHAR16 chunk[kChunkUnits];
	uint32_t count = 0;
	const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
	while (*s) {
		if (*s == '\n')
			chunk[count++] = u'\r';
		uint32_t value;
		uint32_t n = decode_utf8(s, &value);
		if (n == 0) {
			// Malformed or plain: the byte as the character of its code.
			chunk[count++] = *s;
			s += 1;
		} else if (value < 0x10000) {
			chunk[count++] = static_cast<CHAR16>(value);
			s += n;
		} else {
			chunk[count++] = static_cast<CHAR16>(0xd800 + ((value - 0x10000) >> 10));
			chunk[count++] = static_cast<CHAR16>(0xdc00 + (value & 0x3ff));
			s += n;
		}
		if (count >= kChunkFlushAt || *s == '\0') {
			chunk[count] = 0;
			console_write_utf16(chunk);
			count = 0;
		}
	}
}

int log_printf(const char *format, ...)
{
	int level = -1;
	if (format[0] == '\001' && is_level_digit(format[1]))
		level = format[1] - '0';
	if (level >= log_threshold)
		return 0;
	if (level != -1)
		console_write_utf8(kPrefix);

	const char *text = format;
	if (format[0] == '\001' && (is_level_digit(format[1]) || format[1] == 'c'))
		text += 2;

	char line[LOG_LINE_BYTES];
	va_list args;
	va_start(args, format);
	int n = vformat_text(line, sizeof(line), text, args);
	va_end(args);
	console_write_utf8(line);
	if (static_cast<uint32_t>(n) > LOG_LINE_BYTES - 1) {
		console_write_utf8(kTruncated);
		return -1;
	}
	return n;
}

}  // extern "C"

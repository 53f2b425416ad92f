// The bounded text formatter (include/uefi/formatter.h).
//
// The output position counts every byte of the complete text; a byte is
// stored only below size. Padding beyond the buffer is counted, not
// looped over, so a huge width costs no more than the buffer.

#include "uefi/formatter.h"

#include <stddef.h>
#include <string.h>

namespace {

constexpr uint32_t kScratchBytes = 22;      // the 22 octal digits of 2^64 - 1
constexpr int32_t kNoPrecision = -1;
constexpr uint32_t kUnboundedLength = 2147483647;
const char kDigits[] = "0123456789ABCDEF";
const char kNullText[] = "(null)";

enum Flags : uint32_t {
	kLeft = 1,      // '-'
	kZero = 2,      // '0'
	kPlus = 4,      // '+'
	kSpace = 8,     // ' '
	kHash = 16,     // '#'
};

enum Length { kNone, kChar, kShort, kLong, kLongLong };

struct Output {
	char *buffer;
	uint32_t size;
	uint32_t position;
};

void put_byte(Output &out, char c)
{
	if (out.position < out.size)
		out.buffer[out.position] = c;
	out.position++;
}

// count copies of c; only those that fit are stored.
void put_repeated(Output &out, char c, int64_t count)
{
	if (count <= 0)
		return;
	while (count > 0 && out.position < out.size) {
		out.buffer[out.position++] = c;
		--count;
	}
	out.position += static_cast<uint32_t>(count);
}

void put_bytes(Output &out, const char *bytes, uint32_t n)
{
	for (uint32_t i = 0; i < n; ++i)
		put_byte(out, bytes[i]);
}

// A multibyte UTF-8 sequence is stored whole, and only when a byte for the
// terminating NUL remains after it; otherwise the text ends before it.
void put_sequence(Output &out, const char *bytes, uint32_t n)
{
	if (n == 1) {
		put_byte(out, bytes[0]);
		return;
	}
	uint32_t p = out.position;
	if (p < out.size && n < out.size - p) {
		for (uint32_t i = 0; i < n; ++i)
			out.buffer[p + i] = bytes[i];
	} else if (p < out.size) {
		out.buffer[p] = '\0';
	}
	out.position = p + n;
}

struct Directive {
	uint32_t flags;
	int32_t width;
	int32_t precision;  // kNoPrecision when none
	Length length;
};

// Spaces that fill the field of width around len bytes.
int64_t field_padding(const Directive &directive, int64_t len)
{
	int64_t pad = static_cast<int64_t>(directive.width) - len;
	return pad > 0 ? pad : 0;
}

// Integer conversions: %d %i %o %u %x %X %p.
void format_integer(Output &out, Directive directive, char conversion, va_list *args)
{
	uint64_t value;
	char sign = 0;
	if (conversion == 'p') {
		value = reinterpret_cast<uintptr_t>(va_arg(*args, void *));
	} else if (conversion == 'd' || conversion == 'i') {
		int64_t v;
		switch (directive.length) {
		case kLongLong: v = va_arg(*args, long long); break;
		case kChar: v = static_cast<int8_t>(va_arg(*args, int)); break;
		case kShort: v = static_cast<int16_t>(va_arg(*args, int)); break;
		default: v = va_arg(*args, int); break;
		}
		if (v < 0) {
			value = 0 - static_cast<uint64_t>(v);
			sign = '-';
		} else {
			value = static_cast<uint64_t>(v);
			if (directive.flags & kPlus)
				sign = '+';
			else if (directive.flags & kSpace)
				sign = ' ';
		}
	} else {
		switch (directive.length) {
		case kLongLong: value = va_arg(*args, unsigned long long); break;
		case kChar: value = static_cast<uint8_t>(va_arg(*args, unsigned int)); break;
		case kShort: value = static_cast<uint16_t>(va_arg(*args, unsigned int)); break;
		default: value = va_arg(*args, unsigned int); break;
		}
	}
	if (conversion == 'd' || conversion == 'i' || conversion == 'u')
		directive.flags &= ~kHash;
	int32_t precision = directive.precision;
	if (conversion == 'p' && precision == kNoPrecision)
		precision = 8;

	// Digits from the end of the scratch area towards its start; the
	// value 0 has none (the precision supplies the 0).
	char scratch[kScratchBytes];
	char *end = scratch + kScratchBytes;
	char *digits = end;
	if (value != 0) {
		if (conversion == 'o') {
			for (; value; value >>= 3)
				*--digits = kDigits[value & 7];
		} else if (conversion == 'x' || conversion == 'X' || conversion == 'p') {
			char lower = conversion == 'X' ? 0 : 0x20;
			for (; value; value >>= 4)
				*--digits = static_cast<char>(kDigits[value & 15] | lower);
		} else {
			// Base-10000 limbs of the four 16-bit parts: 2^16 = 6*10^4 + 5536,
			// 2^32 = 42*10^8 + 9496*10^4 + 7296,
			// 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656.
			uint32_t d0 = static_cast<uint32_t>(value) & 0xffff;
			uint32_t d1 = static_cast<uint32_t>(value) >> 16;
			uint32_t d2 = static_cast<uint32_t>(value >> 32) & 0xffff;
			uint32_t d3 = static_cast<uint32_t>(value >> 32) >> 16;
			char *p = end;
			uint32_t carry = emit_4_digits_divide(p, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
			p -= 4;
			carry = emit_4_digits_divide(p, carry + 6 * d1 + 9496 * d2 + 7671 * d3);
			p -= 4;
			carry = emit_4_digits_divide(p, carry + 42 * d2 + 4749 * d3);
			p -= 4;
			carry = emit_4_digits_divide(p, carry + 281 * d3);
			p -= 4;
			emit_4_digits(p, carry);
			digits = p - 4;
			while (*digits == '0')
				++digits;
		}
	}
	int64_t ndigits = end - digits;

	int64_t n = precision == kNoPrecision ? 1 : precision;
	if (n < ndigits)
		n = ndigits;
	const char *prefix = nullptr;
	if (directive.flags & kHash) {
		if (conversion == 'o') {
			if (n == ndigits)
				++n;
		} else if (n > 0) {
			prefix = conversion == 'X' ? "0X" : "0x";
		}
	}
	int64_t extra = (sign ? 1 : 0) + (prefix ? 2 : 0);
	if (directive.flags & kZero) {
		int64_t room = static_cast<int64_t>(directive.width) - extra;
		if (n < room)
			n = room;
	}
	int64_t pad = field_padding(directive, extra + n);
	if (!(directive.flags & kLeft))
		put_repeated(out, ' ', pad);
	if (sign)
		put_byte(out, sign);
	if (prefix)
		put_bytes(out, prefix, 2);
	put_repeated(out, '0', n - ndigits);
	put_bytes(out, digits, static_cast<uint32_t>(ndigits));
	if (directive.flags & kLeft)
		put_repeated(out, ' ', pad);
}

// 8-bit text of len bytes in its field; only the minus flag applies.
void format_bytes(Output &out, const Directive &directive, const char *text, uint32_t len)
{
	int64_t pad = field_padding(directive, len);
	if (!(directive.flags & kLeft))
		put_repeated(out, ' ', pad);
	put_bytes(out, text, len);
	if (directive.flags & kLeft)
		put_repeated(out, ' ', pad);
}

// What a NULL string prints: "(null)" unless a precision of 0 to 5 asks
// for less than all of it.
void format_null(Output &out, const Directive &directive)
{
	if (directive.precision == kNoPrecision || directive.precision > 5)
		format_bytes(out, directive, kNullText, 6);
	else
		format_bytes(out, directive, kNullText, 0);
}

bool is_high_surrogate(uint32_t unit)
{
	return unit >= 0xd800 && unit <= 0xdbff;
}

bool is_low_surrogate(uint32_t unit)
{
	return unit >= 0xdc00 && unit <= 0xdfff;
}

// One character of UTF-16 text at s: the units it takes and its UTF-8
// bytes. A lone surrogate becomes U+FFFD.
uint32_t utf16_to_utf8(const char16_t *s, uint32_t *units, char bytes[4])
{
	uint32_t c = s[0];
	*units = 1;
	if (c < 0x80) {
		bytes[0] = static_cast<char>(c);
		return 1;
	}
	if (c < 0x800) {
		bytes[0] = static_cast<char>(0xc0 | (c >> 6));
		bytes[1] = static_cast<char>(0x80 | (c & 0x3f));
		return 2;
	}
	if (is_high_surrogate(c) && is_low_surrogate(s[1])) {
		uint32_t cp = 0x10000 + ((c - 0xd800) << 10) + (s[1] - 0xdc00u);
		*units = 2;
		bytes[0] = static_cast<char>(0xf0 | (cp >> 18));
		bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
		bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
		bytes[3] = static_cast<char>(0x80 | (cp & 0x3f));
		return 4;
	}
	if (is_high_surrogate(c) || is_low_surrogate(c))
		c = 0xfffd;
	bytes[0] = static_cast<char>(0xe0 | (c >> 12));
	bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
	bytes[2] = static_cast<char>(0x80 | (c & 0x3f));
	return 3;
}

// The UTF-8 length of s within a precision of limit bytes: whole
// characters only; a unit is read only while the bytes taken are below the
// limit, and a high surrogate only when its 3 bytes stay below it.
uint32_t utf16_length(const char16_t *s, uint32_t limit)
{
	uint32_t len = 0;
	while (len < limit) {
		uint32_t c = *s;
		if (c == 0)
			break;
		uint32_t n;
		uint32_t units = 1;
		if (is_high_surrogate(c)) {
			if (limit - len <= 3)
				break;
			if (is_low_surrogate(s[1])) {
				n = 4;
				units = 2;
			} else {
				n = 3;
			}
		} else {
			n = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
			if (n > limit - len)
				break;
		}
		len += n;
		s += units;
	}
	return len;
}

void format_utf16(Output &out, const Directive &directive, const char16_t *s)
{
	uint32_t limit = directive.precision == kNoPrecision ? kUnboundedLength
							: static_cast<uint32_t>(directive.precision);
	uint32_t len = utf16_length(s, limit);
	int64_t pad = field_padding(directive, len);
	if (!(directive.flags & kLeft))
		put_repeated(out, ' ', pad);
	for (uint32_t written = 0; written < len;) {
		char bytes[4];
		uint32_t units;
		uint32_t n = utf16_to_utf8(s, &units, bytes);
		put_sequence(out, bytes, n);
		written += n;
		s += units;
	}
	if (directive.flags & kLeft)
		put_repeated(out, ' ', pad);
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

}  // namespace

extern "C" {

void emit_4_digits(char *end, uint32_t value)
{
	// (x * 0xccd) >> 15 is x / 10 for every x below 10000.
	for (int i = 0; i < 3; ++i) {
		uint32_t q = (value * 0xccd) >> 15;
		*--end = static_cast<char>('0' + (value - 10 * q));
		value = q;
	}
	*--end = static_cast<char>('0' + value);
}

uint32_t emit_4_digits_divide(char *end, uint32_t value)
{
	uint32_t q = value / 10000;
	emit_4_digits(end, value - q * 10000);
	return q;
}

int read_width_or_precision(const char **format, va_list *args)
{
	const char *p = *format;
	if (*p == '*') {
		*format = p + 1;
		return va_arg(*args, int);
	}
	uint32_t value = 0;
	while (is_digit(*p))
		value = value * 10 + static_cast<uint32_t>(*p++ - '0');
	*format = p;
	return static_cast<int>(value);
}

int vformat_text(char *buffer, uint32_t size, const char *format, va_list args)
{
	va_list ap;
	va_copy(ap, args);
	Output out = {buffer, size, 0};
	const char *f = format;
	for (;;) {
		char c = *f;
		if (c == '\0')
			break;
		if (c != '%') {
			put_byte(out, c);
			++f;
			continue;
		}
		if (f[1] == '%') {
			put_byte(out, '%');
			f += 2;
			continue;
		}
		++f;

		Directive directive = {0, 0, kNoPrecision, kNone};
		for (;; ++f) {
			if (*f == '-')
				directive.flags |= kLeft;
			else if (*f == '0')
				directive.flags |= kZero;
			else if (*f == '+')
				directive.flags |= kPlus;
			else if (*f == ' ')
				directive.flags |= kSpace;
			else if (*f == '#')
				directive.flags |= kHash;
			else
				break;
		}
		bool width_from_argument = *f == '*';
		directive.width = read_width_or_precision(&f, &ap);
		if (width_from_argument && directive.width < 0) {
			directive.flags |= kLeft;
			directive.width = static_cast<int32_t>(0u - static_cast<uint32_t>(directive.width));
		}
		if (*f == '.') {
			++f;
			directive.precision = read_width_or_precision(&f, &ap);
			if (directive.precision < 0)
				directive.precision = kNoPrecision;
		}
		if (*f == 'h') {
			directive.length = f[1] == 'h' ? kChar : kShort;
			f += directive.length == kChar ? 2 : 1;
		} else if (*f == 'l') {
			directive.length = f[1] == 'l' ? kLongLong : kLong;
			f += directive.length == kLongLong ? 2 : 1;
		}
		// The zero flag gives way to the minus flag and to a precision.
		if ((directive.flags & kLeft) || directive.precision != kNoPrecision)
			directive.flags &= ~kZero;

		char conversion = *f;
		if (conversion == 'c') {
			if (directive.length == kLong) {
				const char16_t unit[2] = {static_cast<char16_t>(va_arg(ap, int)), 0};
				directive.precision = kNoPrecision;
				format_utf16(out, directive, unit);
			} else {
				char byte = static_cast<char>(va_arg(ap, int));
				format_bytes(out, directive, &byte, 1);
			}
		} else if (conversion == 's') {
			if (directive.length == kLong) {
				const char16_t *s = va_arg(ap, const char16_t *);
				if (s)
					format_utf16(out, directive, s);
				else
					format_null(out, directive);
			} else {
				const char *s = va_arg(ap, const char *);
				if (s) {
					uint32_t limit = directive.precision == kNoPrecision
						? kUnboundedLength : static_cast<uint32_t>(directive.precision);
					format_bytes(out, directive, s, static_cast<uint32_t>(strnlen(s, limit)));
				} else {
					format_null(out, directive);
				}
			}
		} else if (conversion == 'd' || conversion == 'i' || conversion == 'o' ||
			   conversion == 'u' || conversion == 'x' || conversion == 'X' ||
			   conversion == 'p') {
			format_integer(out, directive, conversion, &ap);
		} else {
			// Unknown conversion (also '%' after a flag, or the end of
			// the format): the output ends here.
			break;
		}
		++f;
	}
	va_end(ap);
	if (size != 0)
		buffer[out.position < size - 1 ? out.position : size - 1] = '\0';
	return static_cast<int>(out.position);
}

int format_text(char *buffer, uint32_t size, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	int n = vformat_text(buffer, size, format, args);
	va_end(args);
	return n;
}

}  // extern "C"

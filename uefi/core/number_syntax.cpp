// Number syntax of the command line: the unsigned and signed readers that
// the "video" value uses, and the integer-list and size readers offered
// beside them. All arithmetic is unsigned, so that wrapping values (which
// the syntax allows) never become signed overflow.

#include "uefi/char_class.h"
#include "uefi/number_syntax.h"

namespace {

// No byte is worth this much: it ends a number in every base.
constexpr uint32_t not_a_digit = UINT32_MAX;

// The worth of a digit or hexadecimal letter, else not_a_digit.
uint32_t digit_worth(char c)
{
	uint8_t cls = character_class_table[static_cast<uint8_t>(c)];
	if (cls & CHAR_CLASS_DIGIT)
		return uint32_t(c - '0');
	if (cls & CHAR_CLASS_HEX_LETTER)
		return uint32_t((c | 0x20) - 'a') + 10;
	return not_a_digit;
}

bool has_hex_prefix(const char *text)
{
	return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Size multipliers as powers of two, in the order of "KMGTPE".
uint32_t size_suffix_shift(char c)
{
	switch (c | 0x20) {
	case 'k': return 10;
	case 'm': return 20;
	case 'g': return 30;
	case 't': return 40;
	case 'p': return 50;
	case 'e': return 60;
	default: return 0;
	}
}

}  // namespace

extern "C" {

uint64_t parse_unsigned_number(const char *text, const char **end, uint32_t base)
{
	if (base == 0) {
		if (has_hex_prefix(text) && digit_worth(text[2]) != not_a_digit) {
			text += 2;
			base = 16;
		} else if (text[0] == '0') {
			base = 8;
		} else {
			base = 10;
		}
	} else if (base == 16 && has_hex_prefix(text)) {
		text += 2;
	}

	uint64_t value = 0;
	for (;;) {
		uint32_t worth = digit_worth(*text);
		if (worth >= base)
			break;
		value = value * base + worth;
		text++;
	}
	if (end)
		*end = text;
	return value;
}

int32_t parse_signed_number(const char *text, const char **end, uint32_t base)
{
	if (*text == '-')
		return int32_t(0u - uint32_t(parse_unsigned_number(text + 1, end, base)));
	return int32_t(uint32_t(parse_unsigned_number(text, end, base)));
}

int parse_int_item(const char **position, int32_t *value)
{
	const char *p = *position;
	if (!p || !*p)
		return INT_ITEM_NONE;

	bool negative = *p == '-';
	if (negative)
		p++;
	const char *digits = p;
	uint32_t number = uint32_t(parse_unsigned_number(p, &p, 0));
	*position = p;
	if (value)
		*value = int32_t(negative ? 0u - number : number);

	if (p == digits)
		return INT_ITEM_NONE;
	if (*p == ',') {
		*position = p + 1;
		return INT_ITEM_COMMA;
	}
	if (*p == '-')
		return INT_ITEM_RANGE;
	return INT_ITEM_LAST;
}

const char *parse_int_list(const char *text, int32_t nints, int32_t *ints)
{
	// In counting mode (nints 0) every value lands in ints[0] and no range
	// is written out; otherwise ints[i] is the next free slot.
	// i counts in 64 bits: a range spans up to 2^32 - 1 values, and the
	// count must not wrap back below the capacity.
	const bool counting = nints == 0;
	const uint64_t capacity = nints > 0 ? uint64_t(nints) : 0;
	const char *position = text;
	uint64_t i = 1;

	while (counting || i < capacity) {
		int32_t *slot = counting ? &ints[0] : &ints[i];
		int result = parse_int_item(&position, slot);
		if (result == INT_ITEM_NONE)
			break;
		if (result == INT_ITEM_RANGE) {
			int32_t lower = *slot;
			position++;
			int32_t upper = parse_signed_number(position, nullptr, 0);
			if (upper < lower)
				break;
			// The exact distance, upper - lower, fits in 32 unsigned bits.
			uint32_t span = uint32_t(upper) - uint32_t(lower);
			if (!counting) {
				uint64_t room = capacity - i;
				uint64_t count = span < room ? span : room;
				for (uint32_t k = 0; k < count; k++)
					ints[i + k] = int32_t(uint32_t(lower) + k);
			}
			// Upper itself is read again as the next item.
			i += span;
			continue;
		}
		i++;
		if (result == INT_ITEM_LAST)
			break;
	}
	ints[0] = int32_t(uint32_t(i - 1));
	return position;
}

uint64_t parse_size_suffixed(const char *text, const char **end)
{
	const char *p;
	uint64_t value = parse_unsigned_number(text, &p, 0);
	uint32_t shift = size_suffix_shift(*p);
	if (shift) {
		value <<= shift;
		p++;
	}
	if (end)
		*end = p;
	return value;
}

}

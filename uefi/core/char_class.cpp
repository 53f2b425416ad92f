// The character class table of the command line, over ISO 8859-1. Only two
// of its tests matter to the stub: white space (HT, LF, VT, FF, CR, space
// and the no-break space 0xA0) and "digit or hexadecimal letter".

#include "uefi/char_class.h"

namespace {

constexpr uint8_t U = CHAR_CLASS_UPPER;
constexpr uint8_t L = CHAR_CLASS_LOWER;
constexpr uint8_t D = CHAR_CLASS_DIGIT;
constexpr uint8_t C = CHAR_CLASS_CONTROL;
constexpr uint8_t P = CHAR_CLASS_PUNCT;
constexpr uint8_t S = CHAR_CLASS_SPACE;
constexpr uint8_t X = CHAR_CLASS_HEX_LETTER;
constexpr uint8_t H = CHAR_CLASS_HARD_SPACE;

}  // namespace

extern "C" const uint8_t character_class_table[256] = {
	// 0x00-0x1f: control characters, 0x09-0x0d also white space
	C, C, C, C, C, C, C, C, C, C | S, C | S, C | S, C | S, C | S, C, C,
	C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C,
	// 0x20-0x3f: space, punctuation, digits
	S | H, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,
	D, D, D, D, D, D, D, D, D, D, P, P, P, P, P, P,
	// 0x40-0x5f: upper case, A-F hexadecimal
	P, U | X, U | X, U | X, U | X, U | X, U | X, U, U, U, U, U, U, U, U, U,
	U, U, U, U, U, U, U, U, U, U, U, P, P, P, P, P,
	// 0x60-0x7f: lower case, a-f hexadecimal, DEL
	P, L | X, L | X, L | X, L | X, L | X, L | X, L, L, L, L, L, L, L, L, L,
	L, L, L, L, L, L, L, L, L, L, L, P, P, P, P, C,
	// 0x80-0x9f: no class
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	// 0xa0-0xbf: no-break space, then punctuation
	S | H, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,
	P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,
	// 0xc0-0xdf: upper case but the multiplication sign; sharp s is lower case
	U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,
	U, U, U, U, U, U, U, P, U, U, U, U, U, U, U, L,
	// 0xe0-0xff: lower case but the division sign
	L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L,
	L, L, L, L, L, L, L, P, L, L, L, L, L, L, L, L,
};

// The bounded text formatter: the table of formats, arguments and outputs,
// the storage rules at the end of the buffer, and the 64-bit decimal
// conversion against the host's.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "uefi/formatter.h"

namespace {

// Fills the buffer before each run. It is the code of '~', which the expected texts do not
// otherwise contain, so a byte that still holds it was not written.
constexpr char kUntouched = 0x7e;
constexpr uint32_t kRoom = 512;

// A case with no size runs in a buffer of kRoom bytes. One that cuts its output short must give
// the result itself, because the formatter returns the full length and not the stored one.
struct Case {
	const char *label;
	std::function<int(char *, uint32_t)> run;
	std::string stored;  // bytes before the final NUL
	uint32_t size = kRoom;
	int result = -1;     // -1: the length of stored
};

// Wraps the call in a lambda, so arguments of differing types reach format_text directly with the
// usual variadic promotions. It captures nothing, which is why the 16-bit strings below are at
// namespace scope.
#define FMT(...) [](char *b, uint32_t n) { return format_text(b, n, __VA_ARGS__); }

// Characters of 2, 3 and 4 bytes in UTF-8, 9 bytes in all. The last is the surrogate pair for
// U+1F600. A surrogate without its partner, as in kHighThenA and kLowThenA, is expected as U+FFFD,
// the bytes ef bf bd.
const char16_t kMixed[] = {0x00e9, 0x20ac, 0xd83d, 0xde00, 0};
const char16_t kHighThenA[] = {0xd83d, u'A', 0};
const char16_t kAbcPair[] = {u'A', u'B', u'C', 0xd83d, 0xde00, 0};
const char16_t kLowThenA[] = {0xdc00, u'A', 0};
const char16_t kAbEuro[] = {u'A', u'B', 0x20ac, 0};
const char16_t kEuro[] = {0x20ac, 0};

// Takes ints because values above 0x7f would be a narrowing error in a list of signed char.
// Appending one by one also keeps zero bytes, which a C string would end at.
std::string bytes(std::initializer_list<int> list)
{
	std::string s;
	for (int b : list)
		s += static_cast<char>(b);
	return s;
}

void check(const Case &c)
{
	SCOPED_TRACE(c.label);
	// The 16 bytes past kRoom let the last loop find an overrun even when the case uses the full
	// size.
	char buffer[kRoom + 16];
	memset(buffer, kUntouched, sizeof(buffer));
	int result = c.run(buffer, c.size);
	int expected_result = c.result >= 0 ? c.result : static_cast<int>(c.stored.size());
	EXPECT_EQ(result, expected_result);
	// With size 0 there is no room even for the NUL, so the buffer must stay as it was, while the
	// result still gives the full length.
	if (c.size == 0) {
		EXPECT_EQ(std::string(buffer, 16), std::string(16, kUntouched));
		return;
	}
	// Compares by length and not up to the first NUL, since some expected texts hold a zero byte,
	// as the one for %c with 0 does.
	EXPECT_EQ(std::string(buffer, c.stored.size()), c.stored);
	EXPECT_EQ(buffer[c.stored.size()], '\0');
	for (uint32_t i = c.size; i < sizeof(buffer); ++i)
		ASSERT_EQ(buffer[i], kUntouched) << "byte " << i << " written past size " << c.size;
}

}  // namespace

// Most rows follow C printf, but some rules are the formatter's own. An incomplete or unknown
// conversion ends the output, so "ab%5%cd" gives just "ab". A null string prints as "(null)" only
// if the precision admits all 6 characters, and otherwise as nothing.
TEST(Formatter, TableOfCases)
{
	// The result counts the whole text: 10 characters in a buffer of 8 store 7 and a NUL but
	// return 10. Short types wrap, so %hd turns 70000 into 70000 - 65536 = 4464. An explicit
	// precision switches off zero padding, so %08.3d pads 005 with spaces. The precision of %ls
	// counts output bytes and never splits a character: 4 bytes hold the 2 of the first character
	// in kMixed but not the 3 of the next, while 5 hold both.
	const Case cases[] = {
		{"abcdefghij, buffer of 8", FMT("abcdefghij"), "abcdefg", 8, 10},
		{"%d 0", FMT("%d", 0), "0"},
		{"%.0d 0", FMT("%.0d", 0), ""},
		{"%5.0d 0", FMT("%5.0d", 0), "     "},
		{"%#x 0", FMT("%#x", 0), "0x0"},
		{"%#.0x 0", FMT("%#.0x", 0), ""},
		{"%#X 255", FMT("%#X", 255), "0XFF"},
		{"%#o 8", FMT("%#o", 8), "010"},
		{"%#o 0", FMT("%#o", 0), "0"},
		{"%#.3o 8", FMT("%#.3o", 8), "010"},
		{"%#.0o 0", FMT("%#.0o", 0), "0"},
		{"%#08o 8", FMT("%#08o", 8), "00000010"},
		{"%#05x 255", FMT("%#05x", 255), "0x0ff"},
		{"%#5x 255", FMT("%#5x", 255), " 0xff"},
		{"%-#6x 10", FMT("%-#6x", 10), "0xa   "},
		{"%-5d 42", FMT("%-5d", 42), "42   "},
		{"%05d -42", FMT("%05d", -42), "-0042"},
		{"%+05d 5", FMT("%+05d", 5), "+0005"},
		{"%.3d -5", FMT("%.3d", -5), "-005"},
		{"%+d 0", FMT("%+d", 0), "+0"},
		{"% d 7", FMT("% d", 7), " 7"},
		{"%+u 7", FMT("%+u", 7), "7"},
		{"%#d 5", FMT("%#d", 5), "5"},
		{"%08.3d 5", FMT("%08.3d", 5), "     005"},
		{"%-05d 5", FMT("%-05d", 5), "5    "},
		{"%*d -4 1", FMT("%*d", -4, 1), "1   "},
		{"%.*d -1 0", FMT("%.*d", -1, 0), "0"},
		{"%hhd 200", FMT("%hhd", 200), "-56"},
		{"%hhu 300", FMT("%hhu", 300), "44"},
		{"%hd 70000", FMT("%hd", 70000), "4464"},
		{"%ld -5", FMT("%ld", -5), "-5"},
		{"%lu -1", FMT("%lu", -1), "4294967295"},
		{"%lld min", FMT("%lld", LLONG_MIN), "-9223372036854775808"},
		{"%llu max", FMT("%llu", ULLONG_MAX), "18446744073709551615"},
		{"%llo max", FMT("%llo", ULLONG_MAX), "1" + std::string(21, '7')},
		{"%llx max", FMT("%llx", ULLONG_MAX), std::string(16, 'f')},
		{"%p 0x1234", FMT("%p", reinterpret_cast<void *>(0x1234)), "00001234"},
		{"%#p 0x1234", FMT("%#p", reinterpret_cast<void *>(0x1234)), "0x00001234"},
		{"%.0p NULL", FMT("%.0p", static_cast<void *>(nullptr)), ""},
		{"%s NULL", FMT("%s", static_cast<char *>(nullptr)), "(null)"},
		{"%.6s NULL", FMT("%.6s", static_cast<char *>(nullptr)), "(null)"},
		{"%.5s NULL", FMT("%.5s", static_cast<char *>(nullptr)), ""},
		{"%.3s NULL", FMT("%.3s", static_cast<char *>(nullptr)), ""},
		{"%.2s abc", FMT("%.2s", "abc"), "ab"},
		{"%05s ab", FMT("%05s", "ab"), "   ab"},
		{"%c 0", FMT("%c", 0), std::string(1, '\0')},
		{"%3c A", FMT("%3c", 'A'), "  A"},
		{"%lc 0", FMT("%lc", 0), ""},
		{"%lc D800", FMT("%lc", 0xd800), bytes({0xef, 0xbf, 0xbd})},
		{"%ls mixed", FMT("%ls", kMixed),
		 bytes({0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80})},
		{"%.4ls mixed", FMT("%.4ls", kMixed), bytes({0xc3, 0xa9})},
		{"%.5ls mixed", FMT("%.5ls", kMixed), bytes({0xc3, 0xa9, 0xe2, 0x82, 0xac})},
		{"%.4ls high, A", FMT("%.4ls", kHighThenA), bytes({0xef, 0xbf, 0xbd, 'A'})},
		{"%.3ls high, A", FMT("%.3ls", kHighThenA), ""},
		{"%.6ls ABC pair", FMT("%.6ls", kAbcPair), "ABC"},
		{"%.7ls ABC pair", FMT("%.7ls", kAbcPair), "ABC" + bytes({0xf0, 0x9f, 0x98, 0x80})},
		{"%ls low, A", FMT("%ls", kLowThenA), bytes({0xef, 0xbf, 0xbd, 'A'})},
		{"%ls NULL", FMT("%ls", static_cast<char16_t *>(nullptr)), "(null)"},
		// The euro sign would end at position 4 and leave no byte for
		// the NUL: position 2 gets a NUL, 3 is untouched, 4 the final NUL.
		{"%ls AB euro, buffer of 5", FMT("%ls", kAbEuro), "AB" + bytes({0, kUntouched}), 5, 5},
		{"%ls AB euro, buffer of 6", FMT("%ls", kAbEuro), "AB" + bytes({0xe2, 0x82, 0xac}), 6, 5},
		{"%ls euro, buffer of 4", FMT("%ls", kEuro), bytes({0xe2, 0x82, 0xac}), 4, 3},
		{"ab%", FMT("ab%"), "ab"},
		{"ab%5%cd", FMT("ab%5%cd"), "ab"},
		{"ab%fcd", FMT("ab%fcd"), "ab"},
		{"ab%zd 1", FMT("ab%zd", 1), "ab"},
		{"%%", FMT("%%"), "%"},
		{"x%-%y", FMT("x%-%y"), "x"},
		{"%300d, buffer of 256", FMT("%300d", 1), std::string(255, ' '), 256, 300},
		{"abc, size 0", FMT("abc"), "", 0, 3},
		{"abc, size 1", FMT("abc"), "", 1, 3},
	};
	for (const Case &c : cases)
		check(c);
}

// Conversions combined in one format, bytes outside conversions copied
// unchanged, and each argument taken once, in order.
TEST(Formatter, MixedFormats)
{
	// In the first row 6 and 3 are taken as width and precision before the value 7, giving three
	// spaces and 007. The euro sign takes 3 bytes, so a width of 6 adds 3 spaces. The width
	// 4294967295 wraps to -1 in 32 bits and pads nothing, whereas 2147483647 still fits and
	// becomes the result, with 15 spaces stored in 16 bytes.
	const Case cases[] = {
		{"width and precision from arguments", FMT("[%*.*d|%-*s|%c]", 6, 3, 7, 4, "ab", 'z'),
		 "[   007|ab  |z]"},
		{"64-bit between 32-bit arguments", FMT("%d %lld %u", 1, -2ll, 3u), "1 -2 3"},
		{"high bytes and controls are copied", FMT("\x01\xff\t%s\x80", "x"), "\x01\xff\tx\x80"},
		{"the text before an unknown conversion stays", FMT("%d-%q%d", 5, 6), "5-"},
		{"%ls padded in output bytes", FMT("%6ls|%-6ls|", kEuro, kEuro),
		 "   " + bytes({0xe2, 0x82, 0xac}) + "|" + bytes({0xe2, 0x82, 0xac}) + "   |"},
		{"%lc takes no precision", FMT("%.1lc", 0x20ac), bytes({0xe2, 0x82, 0xac})},
		{"%hs and %lls are 8-bit", FMT("%hs%lls", "a", "b"), "ab"},
		{"%lX upper case", FMT("%lX", 0xabcdefu), "ABCDEF"},
		{"%i like %d", FMT("%+i", 12), "+12"},
		{"huge width is counted, not stored", FMT("%2147483647d", 1), std::string(15, ' '), 16, INT_MAX},
		{"negative width from digits that overflow pads nothing", FMT("%4294967295d", 3), "3"},
	};
	for (const Case &c : cases)
		check(c);
}

// The base-10000 limb conversion against the host's 64-bit division.
TEST(Formatter, DecimalMatchesHost)
{
	// Values on both sides of the places where a carry or a new limb can go wrong: powers of
	// 10000, and 16, 32 and 48 bits. The 20-digit ones are above LLONG_MAX, so %lld prints them as
	// negative.
	std::vector<uint64_t> values = {1, 9, 10, 9999, 10000, 65535, 65536, 99999999, 100000000,
					0xffffffffull, 0x100000000ull, 0xffffffffffffull, 0x1000000000000ull,
					9999999999999999999ull, 10000000000000000000ull, ULLONG_MAX - 1};
	// A xorshift generator with a fixed start, so each run tests the same values. The start must
	// not be 0, because the shifts and XORs would then give 0 forever.
	uint64_t x = 0x9e3779b97f4a7c15ull;
	for (int i = 0; i < 20000; ++i) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		// Shifting by 0 to 63 spreads the values over all lengths; unshifted ones would nearly all
		// have 19 or 20 digits.
		values.push_back(x >> (i % 64));
	}
	for (uint64_t v : values) {
		char ours[32];
		char host[32];
		// One value is printed both unsigned and signed, which covers the sign handling with the
		// same digits.
		format_text(ours, sizeof(ours), "%llu %lld", static_cast<unsigned long long>(v),
			    static_cast<long long>(v));
		snprintf(host, sizeof(host), "%llu %lld", static_cast<unsigned long long>(v),
			 static_cast<long long>(v));
		ASSERT_STREQ(ours, host) << "value " << v;
	}
}

// The division by 10 as (x * 0xccd) >> 15 must be exact below 10000.
TEST(Formatter, FourDigitGroups)
{
	for (uint32_t v = 0; v < 10000; ++v) {
		// The functions get the end of the group and write the 4 digits backwards in front of it.
		// The fifth byte stays 0 and ends the string for the comparison.
		char digits[5] = {};
		char expected[5];
		emit_4_digits(digits + 4, v);
		// Leading zeros count: 7 must come out as 0007, since a group may stand in the middle of a
		// longer number.
		snprintf(expected, sizeof(expected), "%04u", v);
		ASSERT_STREQ(digits, expected);
	}
	char digits[5] = {};
	// 123456789 is 12345 * 10000 + 6789: the remainder is written as digits and the quotient
	// returned, ready for the next group to the left. For 9999 the quotient is 0, so no digits
	// remain.
	EXPECT_EQ(emit_4_digits_divide(digits + 4, 123456789u), 12345u);
	EXPECT_STREQ(digits, "6789");
	EXPECT_EQ(emit_4_digits_divide(digits + 4, 9999u), 0u);
	EXPECT_STREQ(digits, "9999");
}

// Number syntax: the unsigned and signed readers, the integer list and the
// size multipliers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uefi/number_syntax.h"

namespace {

struct NumberCase {
	const char *text;
	uint32_t base;
	uint64_t value;
	size_t end;  // offset of the first byte not used
};

}  // namespace

TEST(NumberSyntax, Unsigned)
{
	const NumberCase cases[] = {
		{"0x1F", 0, 31, 4},
		{"0X1f", 0, 31, 4},
		{"017", 0, 15, 3},
		{"0x", 0, 0, 1},            // no hexadecimal digit: "0" then ends at the x
		{"0xg", 0, 0, 1},
		{"08", 0, 0, 1},            // octal: 8 is no digit
		{"0", 0, 0, 1},
		{"-5", 0, 0, 0},            // no sign accepted
		{" 5", 0, 0, 0},            // nor leading white space
		{"", 0, 0, 0},
		{"123abc", 0, 123, 3},
		{"99999999999999999999", 0, 7766279631452241919ull, 20},  // (10^20 - 1) mod 2^64
		{"0x10000000000000001", 0, 1, 19},                          // wraps
		{"ff", 16, 255, 2},
		{"0xff", 16, 255, 4},
		{"0x", 16, 0, 2},           // base 16 from the caller skips the prefix anyway
		{"0xz", 16, 0, 2},
		{"0x1f", 10, 0, 1},
		{"fG", 16, 15, 1},          // letters beyond f never count
		{"777", 8, 511, 3},
		{"19", 8, 1, 1},
		{"1010", 2, 10, 4},
		{"zz", 36, 0, 0},
		{"\xb2", 10, 0, 0},         // superscript two is punctuation here
	};
	for (const NumberCase &c : cases) {
		const char *end = nullptr;
		EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value) << c.text;
		EXPECT_EQ(size_t(end - c.text), c.end) << c.text;
		EXPECT_EQ(parse_unsigned_number(c.text, nullptr, c.base), c.value) << c.text;
	}
}

TEST(NumberSyntax, Signed)
{
	const struct {
		const char *text;
		int32_t value;
		size_t end;
	} cases[] = {
		{"-5", -5, 2},
		{"5", 5, 1},
		{"-0x10", -16, 5},
		{"--5", 0, 1},
		{"-", 0, 1},
		{"4294967295", -1, 10},          // low 32 bits
		{"-2147483648", INT32_MIN, 11},
		{"-4294967297", -1, 11},         // the low 32 bits of 2^32 + 1, negated
	};
	for (const auto &c : cases) {
		const char *end = nullptr;
		EXPECT_EQ(parse_signed_number(c.text, &end, 0), c.value) << c.text;
		EXPECT_EQ(size_t(end - c.text), c.end) << c.text;
	}
}

TEST(NumberSyntax, IntItem)
{
	const struct {
		const char *text;
		int result;
		int32_t value;
		size_t rest;  // offset where the position rests
	} cases[] = {
		{"", 0, 0x5a5a, 0},     // value untouched
		{"7", 1, 7, 1},
		{"7,8", 2, 7, 2},       // comma skipped
		{"7-9", 3, 7, 1},       // "-" stays
		{"-7", 1, -7, 2},
		{"-", 0, 0, 1},         // no digit: stored 0, position just after the "-"
		{"x", 0, 0, 0},
		{"0x10;", 1, 16, 4},
		{"4294967297", 1, 1, 10},
	};
	for (const auto &c : cases) {
		const char *position = c.text;
		int32_t value = 0x5a5a;
		EXPECT_EQ(parse_int_item(&position, &value), c.result) << c.text;
		EXPECT_EQ(value, c.value) << c.text;
		EXPECT_EQ(size_t(position - c.text), c.rest) << c.text;
		position = c.text;
		EXPECT_EQ(parse_int_item(&position, nullptr), c.result) << c.text;
	}
	const char *none = nullptr;
	EXPECT_EQ(parse_int_item(&none, nullptr), 0);
	EXPECT_EQ(none, nullptr);
}

TEST(NumberSyntax, IntList)
{
	const struct {
		const char *text;
		int32_t nints;
		std::vector<int32_t> ints;  // ints[0] (the count), then the slots written
		size_t rest;
	} cases[] = {
		{"1,3-5,7", 8, {5, 1, 3, 4, 5, 7}, 7},
		{"5-3", 8, {0, 5}, 2},                 // stores 5, stops with count 0
		{"1,2,3", 3, {2, 1, 2}, 4},            // room for two values
		{"1-10", 4, {9, 1, 2, 3}, 2},          // the whole range counted, three slots written
		{"3-3,4", 8, {2, 3, 4}, 5},
		{"-2-1", 8, {4, -2, -1, 0, 1}, 4},
		{"1,", 8, {1, 1}, 2},
		{"", 8, {0}, 0},
		{"1,2", 1, {0}, 0},                    // no room at all
		{"1,2", -1, {0}, 0},
		{"1-", 8, {0, 1}, 2},                  // no upper end reads as 0, below the lower
		// A span of 2^32 - 1: the count is its low 32 bits and the parse
		// does not wrap back into the slots.
		{"-2147483648-2147483647", 2, {-1, INT32_MIN}, 12},
		{"-2147483648-2147483647", 0, {0}, 22},
	};
	for (const auto &c : cases) {
		std::vector<int32_t> ints(16, 0x5a5a);
		const char *rest = parse_int_list(c.text, c.nints, ints.data());
		EXPECT_EQ(size_t(rest - c.text), c.rest) << c.text;
		for (size_t k = 0; k < c.ints.size(); k++)
			EXPECT_EQ(ints[k], c.ints[k]) << c.text << " slot " << k;
		size_t limit = c.nints > 0 ? size_t(c.nints) : 1;
		for (size_t k = std::max(c.ints.size(), limit); k < ints.size(); k++)
			EXPECT_EQ(ints[k], 0x5a5a) << c.text << ": slot " << k << " beyond nints";
	}
}

TEST(NumberSyntax, IntListCounting)
{
	int32_t count = 0x5a5a;
	const char *text = "1,3-5,7";
	EXPECT_EQ(parse_int_list(text, 0, &count), text + 7);
	EXPECT_EQ(count, 5);
	const char *range = "0-1000000";
	EXPECT_EQ(parse_int_list(range, 0, &count), range + 9);
	EXPECT_EQ(count, 1000001);
}

TEST(NumberSyntax, SizeSuffixed)
{
	const struct {
		const char *text;
		uint64_t value;
		size_t end;
	} cases[] = {
		{"4K", 4096, 2},
		{"4k", 4096, 2},
		{"1g", 1ull << 30, 2},
		{"0x10M", 16ull << 20, 5},
		{"3F", 3, 1},              // F is no suffix
		{"2T", 2ull << 40, 2},
		{"1p", 1ull << 50, 2},
		{"1E", 1ull << 60, 2},
		{"16E", 0, 3},             // high bits lost
		{"1KB", 1024, 2},          // the letter after the suffix is the caller's
		{"12", 12, 2},
		{"K", 0, 1},
		{"010k", 8192, 4},
	};
	for (const auto &c : cases) {
		const char *end = nullptr;
		EXPECT_EQ(parse_size_suffixed(c.text, &end), c.value) << c.text;
		EXPECT_EQ(size_t(end - c.text), c.end) << c.text;
		EXPECT_EQ(parse_size_suffixed(c.text, nullptr), c.value) << c.text;
	}
}

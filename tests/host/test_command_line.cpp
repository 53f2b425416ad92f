// The load options to the command line: the UTF-8 conversion, where the
// line ends, the cut of an over-long line, the pool it lands in, and the
// measurement of the raw options.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_firmware.h"
#include "fake_measurement.h"
#include "uefi/command_line.h"
#include "uefi/console.h"

namespace {

// The fixed start of the truncation message; the number of bytes kept and the line end are
// appended where it is compared.
const char too_long[] = "EFI stub: ERROR: Command line is too long: truncated to ";

class CommandLine : public fake::FirmwareTest {
protected:
	// The threshold is a global that other tests change. The default lets the error and warning
	// messages expected below reach the console.
	void SetUp() override { log_threshold = LOG_THRESHOLD_DEFAULT; }

	// Converts, checks the pool and the size, frees the line.
	std::string convert(int32_t *size_out = nullptr)
	{
		// No valid size is negative, so if the call left this unset the comparison with the pool
		// size would fail.
		int32_t size = -5;
		char *line = load_options_to_utf8(&fw.loaded_image(), &size);
		// A fatal ASSERT cannot be used in a function that returns a value, hence EXPECT and the
		// "<null>" text, which matches no expected line.
		EXPECT_NE(line, nullptr);
		if (!line)
			return "<null>";
		EXPECT_TRUE(fw.is_pool(line));
		EXPECT_EQ(fw.pool_type(line), EfiLoaderData);
		EXPECT_EQ(fw.pool_size(line), uint32_t(size));
		// The text may be shorter than the size says, because a trailing high surrogate is counted
		// but not written. "At most" is therefore the rule here, while the pool must match the
		// size exactly.
		EXPECT_LE(strlen(line) + 1, uint32_t(size));
		// The limit includes the NUL, so a line holds at most 1023 bytes of text.
		EXPECT_LE(size, 1024);
		std::string text(line);
		// The caller owns the line and must free it through the boot services; the text was copied
		// before that.
		fw.boot_services()->FreePool(line);
		if (size_out)
			*size_out = size;
		return text;
	}
};

std::u16string repeat(char16_t c, size_t n)
{
	return std::u16string(n, c);
}

std::string repeat(const std::string &s, size_t n)
{
	std::string out;
	while (n--)
		out += s;
	return out;
}

}  // namespace

TEST_F(CommandLine, Conversion)
{
	// The size can exceed the text. For 'a' and a lone high surrogate before the NUL, it is 1
	// byte, 3 for the counted U+FFFD and 1 for the NUL, 5 in all, though the line is just "a".
	// Without a NUL unit after it the surrogate is not counted either, and the size is 2.
	const struct {
		const char *label;
		std::u16string units;
		bool with_nul;
		std::string line;
		int32_t size;  // the pool: the counted bytes and the NUL
	} cases[] = {
		{"plain", u"quiet", true, "quiet", 6},
		{"without a NUL unit", u"quiet", false, "quiet", 6},
		{"empty", u"", true, "", 1},
		{"LF ends the line", u"a\nb", true, "a", 2},
		{"NUL ends the line", std::u16string(u"a\0b", 3), true, "a", 2},
		{"CR stays", u"a\rb", true, "a\rb", 4},
		{"two bytes", u"\u00e9", true, "\xc3\xa9", 3},
		{"no-break space", u"a\u00a0b", true, "a\xc2\xa0" "b", 5},
		{"three bytes", u"\u20ac", true, "\xe2\x82\xac", 4},
		{"pair", u"\U0001F600", true, "\xf0\x9f\x98\x80", 5},
		{"lone low surrogate", std::u16string{0xdc00, u'a'}, true, "\xef\xbf\xbd" "a", 5},
		{"high surrogate before a character", std::u16string{0xd83d, u'a'}, true, "\xef\xbf\xbd" "a", 5},
		{"high surrogate before a high surrogate pair",
		 std::u16string{0xd83d, 0xd83d, 0xde00}, true, "\xef\xbf\xbd\xf0\x9f\x98\x80", 8},
		// Counted as U+FFFD, left out by the conversion as the last character.
		{"high surrogate last before the NUL", std::u16string{u'a', 0xd83d}, true, "a", 5},
		{"high surrogate last before LF", std::u16string{u'a', 0xd83d, u'\n', u'b'}, true, "a", 5},
		{"high surrogate as the last unit", std::u16string{u'a', 0xd83d}, false, "a", 2},
		{"quotes stay", u"a=\"b c\"", true, "a=\"b c\"", 8},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		fw.set_load_options(c.units, c.with_nul);
		int32_t size = 0;
		EXPECT_EQ(convert(&size), c.line);
		EXPECT_EQ(size, c.size);
	}
	// The console is not cleared between the cases, so this covers the whole table.
	EXPECT_EQ(fw.console_text(), "");
}

TEST_F(CommandLine, OddSizeAndNullOptions)
{
	fw.set_load_options(u"ab", false);
	// Three bytes hold one whole UTF-16 unit, the 'a', and half of the next.
	fw.loaded_image().LoadOptionsSize = 3;  // the odd last byte is ignored
	EXPECT_EQ(convert(), "a");

	fw.loaded_image().LoadOptionsSize = 1;
	EXPECT_EQ(convert(), "");

	// A null pointer counts as no options even with a size set: the result is an allocated empty
	// line of size 1, its NUL.
	fw.loaded_image().LoadOptions = nullptr;
	fw.loaded_image().LoadOptionsSize = 12;
	int32_t size = 0;
	EXPECT_EQ(convert(&size), "");
	EXPECT_EQ(size, 1);
	EXPECT_EQ(fw.console_text(), "");
}

TEST_F(CommandLine, LengthLimit)
{
	const std::u16string a1017 = repeat(u'a', 1017);
	// A line of 1023 bytes passes; a longer one is cut at the last white space outside quotes that
	// the count reached. A space as byte 1024 still serves as the cut and leaves 1023 bytes, while
	// one at byte 1025 comes too late and leaves nothing. In the quoted case ending at 8, the kept
	// bytes are 2 for ab, 1 space and 5 for the quoted part.
	const struct {
		const char *label;
		std::u16string units;
		std::string line;  // "" with a message of 0 bytes when cut to nothing
		int kept;          // the reported length, -1: no message
	} cases[] = {
		{"1023 bytes pass whole", repeat(u'a', 1023), std::string(1023, 'a'), -1},
		{"1023 bytes of three-byte characters", repeat(u'\u20ac', 341), repeat("\xe2\x82\xac", 341), -1},
		{"1024 bytes of two-byte characters", repeat(u'\u00e9', 512), "", 0},
		{"1024 bytes without white space", repeat(u'a', 1024), "", 0},
		{"cut before the last unquoted white space",
		 u"ab cd " + repeat(u'x', 1100), "ab cd", 5},
		{"a tab cuts too", u"ab\t" + repeat(u'x', 1100), "ab", 2},
		{"the white space at which the count reaches 1024 is the cut",
		 repeat(u'a', 1023) + u" b", std::string(1023, 'a'), 1023},
		{"white space past the limit does not count", repeat(u'a', 1024) + u" b", "", 0},
		{"quoted white space is no cut", u"ab \"c d " + repeat(u'x', 1100), "ab", 2},
		{"white space after the closing quote is", u"ab \"c d\" " + repeat(u'x', 1100),
		 "ab \"c d\"", 8},
		{"U+00A0 is no cut", u"ab\u00a0" + repeat(u'x', 1100), "", 0},
		{"a multibyte character passes the limit",
		 u"a " + repeat(u'x', 1020) + u"\u20ac", "a", 1},
		{"a pair passes the limit", a1017 + u" b\U0001F600xx", std::string(1017, 'a'), 1017},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		fw.clear_console();
		fw.set_load_options(c.units);
		EXPECT_EQ(convert(), c.line);
		// The value -1 keeps "no message" apart from a message that reports 0 bytes, since a line
		// cut to nothing must still be announced.
		if (c.kept < 0)
			EXPECT_EQ(fw.console_text(), "");
		else
			EXPECT_EQ(fw.console_text(), too_long + std::to_string(c.kept) + " bytes\r\n");
	}
}

TEST_F(CommandLine, PoolFailure)
{
	fw.set_load_options(u"quiet");
	fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
	int32_t size = -5;
	EXPECT_EQ(load_options_to_utf8(&fw.loaded_image(), &size), nullptr);
	// On failure the caller's size stays as it was.
	EXPECT_EQ(size, -5);
}

TEST_F(CommandLine, MeasuresTheRawOptions)
{
	fake::Tcg2 tcg2;
	fw.install(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol);

	// Everything after the LF is measured, though the line ends there.
	fw.set_load_options(u"quiet\nmore");
	EXPECT_EQ(convert(), "quiet");
	// Fatal, because the lines below index the first entry.
	ASSERT_EQ(tcg2.extends.size(), 1u);
	EXPECT_EQ(tcg2.extends[0].address, fake::FakeFirmware::address_of(fw.loaded_image().LoadOptions));
	// The text is 10 units and the NUL makes 11, at 2 bytes each.
	EXPECT_EQ(tcg2.extends[0].length, 22u);
	ASSERT_GE(tcg2.extends[0].event.size(), 22u);
	// The packed TCG2 event begins with a 4-byte size and a 14-byte header, so the event data
	// starts at byte 18.
	EXPECT_EQ(tcg2.extends[0].event[18], 0xed);  // LOAD_OPTIONS_EVENT_TAG, low byte

	// No options, or options of size 0: nothing to measure.
	tcg2.extends.clear();
	// The pointer is still set here, so the size alone must suppress the measurement; the second
	// half tests a null pointer with a nonzero size.
	fw.loaded_image().LoadOptionsSize = 0;
	EXPECT_EQ(convert(), "");
	fw.loaded_image().LoadOptions = nullptr;
	fw.loaded_image().LoadOptionsSize = 8;
	EXPECT_EQ(convert(), "");
	EXPECT_TRUE(tcg2.extends.empty());
}

TEST_F(CommandLine, MeasurementFailureDoesNotStopTheLine)
{
	fake::Tcg2 tcg2;
	tcg2.answer = EFI_DEVICE_ERROR;
	fw.install(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol);
	fw.set_load_options(u"quiet");
	EXPECT_EQ(convert(), "quiet");
	// The status is EFI_DEVICE_ERROR in 32-bit form, with the error bit on top and code 7 below.
	EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n");
}

TEST_F(CommandLine, AdjustLoadOptionsChangesNothing)
{
	// The array holds 'x' and its NUL, which gives the size of 4 bytes. Both values are passed by
	// address, so a change to either would show.
	CHAR16 text[] = u"x";
	CHAR16 *options = text;
	UINT32 size = 4;
	adjust_load_options(&options, &size);
	EXPECT_EQ(options, text);
	EXPECT_EQ(size, 4u);
}

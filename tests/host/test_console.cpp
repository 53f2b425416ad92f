// Console output and log levels, against the fake firmware's ConOut: what
// reaches OutputString, in which chunks, at which log threshold.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_firmware.h"
#include "uefi/console.h"

namespace {

class Console : public fake::FirmwareTest {
protected:
	void SetUp() override { log_threshold = LOG_THRESHOLD_DEFAULT; }
	// The rows below lower and raise the global threshold; putting it back keeps later tests
	// independent of the last row run.
	void TearDown() override
	{
		log_threshold = LOG_THRESHOLD_DEFAULT;
		FirmwareTest::TearDown();
	}
	std::vector<std::u16string> writes() const { return fw.console_writes(); }
};

// Builds a string from raw code units, for expected output such as control characters and separate
// surrogates that is clearer as numbers.
std::u16string units(std::initializer_list<char16_t> list)
{
	return std::u16string(list);
}

}  // namespace

TEST_F(Console, LevelsAgainstThresholds)
{
	// The result counts the message's bytes after the marker, without the "EFI stub: " prefix and
	// without the CR added on output: "ERROR: x\n" gives 9 although 10 units are written. A hidden
	// message gives 0.
	struct Row {
		const char *label;
		int32_t threshold;
		const char *format;
		int result;
		std::vector<std::u16string> writes;
	};
	// A marker is the byte 0x01 and a level character. An octal escape takes at most three digits,
	// so "\0018x" is 0x01, '8', 'x'. Text without a valid marker is shown whole at any threshold
	// tested and gets no prefix.
	const Row rows[] = {
		{"error at the default", LOG_THRESHOLD_DEFAULT, LOG_ERROR "ERROR: x\n", 9,
		 {u"EFI stub: ", u"ERROR: x\r\n"}},
		{"info at the default", LOG_THRESHOLD_DEFAULT, LOG_INFO "hello\n", 6, {u"EFI stub: ", u"hello\r\n"}},
		{"debug hidden at the default", LOG_THRESHOLD_DEFAULT, LOG_DEBUG "DEBUG: x\n", 0, {}},
		{"debug shown with efi=debug", LOG_THRESHOLD_DEBUG, LOG_DEBUG "DEBUG: x\n", 9,
		 {u"EFI stub: ", u"DEBUG: x\r\n"}},
		{"warning hidden with quiet", LOG_THRESHOLD_QUIET, LOG_WARNING "WARNING: x\n", 0, {}},
		{"error shown with quiet", LOG_THRESHOLD_QUIET, LOG_ERROR "ERROR: x\n", 9,
		 {u"EFI stub: ", u"ERROR: x\r\n"}},
		{"no marker, quiet", LOG_THRESHOLD_QUIET, "Mode 1\n", 7, {u"Mode 1\r\n"}},
		{"no marker, threshold 0", 0, "Mode 1\n", 7, {u"Mode 1\r\n"}},
		{"continuation marker", LOG_THRESHOLD_QUIET, LOG_CONT "rest\n", 5, {u"rest\r\n"}},
		{"0x01 and 8 is no marker", LOG_THRESHOLD_DEFAULT, "\0018x", 3, {units({1, u'8', u'x'})}},
		{"0x01 and 9 is no marker", LOG_THRESHOLD_QUIET, "\0019", 2, {units({1, u'9'})}},
		{"0x01 alone", LOG_THRESHOLD_DEFAULT, "\001", 1, {units({1})}},
		{"level 0 is shown", LOG_THRESHOLD_QUIET, "\0010zero", 4, {u"EFI stub: ", u"zero"}},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		fw.clear_console();
		log_threshold = row.threshold;
		EXPECT_EQ(log_printf(row.format), row.result);
		// The prefix and the message are separate OutputString calls, so the list has two entries
		// where a prefix is due.
		EXPECT_EQ(writes(), row.writes);
	}
}

TEST_F(Console, HiddenMessageReadsNoArgument)
{
	// Formatting the message would dereference the bad pointer.
	EXPECT_EQ(log_printf(LOG_DEBUG "DEBUG: %s\n", reinterpret_cast<const char *>(1)), 0);
	// The level must be checked before any formatting for this to hold; no prefix may be written
	// either.
	EXPECT_EQ(fw.call_count("ConOut.OutputString"), 0);
}

TEST_F(Console, ArgumentsAreFormatted)
{
	// The count covers the expanded text: 30 characters up to the number, 10 for 0x80000001 and 1
	// for the line feed.
	EXPECT_EQ(log_printf(LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", EFI_LOAD_ERROR), 41);
	EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to load initrd: 0x80000001\r\n");
}

// The 255-byte budget: a line feed counts once, its CR not at all.
TEST_F(Console, LongMessages)
{
	struct Row {
		const char *label;
		std::string text;
		int result;
		std::string shown;
	};
	const std::string a255(255, 'a');
	// The prefix does not use up the budget: 255 bytes still appear whole behind it. One byte more
	// gives -1, and the notice, with its own line end, follows the first 255 bytes.
	const Row rows[] = {
		{"255 bytes", a255, 255, a255},
		{"256 bytes", a255 + "b", -1, a255 + "[Message truncated]\r\n"},
		{"254 bytes and a line feed", std::string(254, 'a') + "\n", 255, std::string(254, 'a') + "\r\n"},
		{"255 bytes and a line feed", a255 + "\n", -1, a255 + "[Message truncated]\r\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		fw.clear_console();
		// The text goes through "%s" so that it is formatted as an argument and not read as a
		// format.
		EXPECT_EQ(log_printf(LOG_INFO "%s", row.text.c_str()), row.result);
		EXPECT_EQ(fw.console_text(), "EFI stub: " + row.shown);
	}
}

// A character of the cut line that did not fit whole is left out.
TEST_F(Console, TruncationKeepsCharactersWhole)
{
	const char16_t euro[] = {0x20ac, 0};
	// The euro sign needs 3 bytes in UTF-8 and 253 are taken, so 2 of the 255 remain. Writing
	// those two would leave a broken character, so the line ends at 253.
	EXPECT_EQ(log_printf("%s%ls", std::string(253, 'a').c_str(), euro), -1);
	EXPECT_EQ(fw.console_text(), std::string(253, 'a') + "[Message truncated]\r\n");
}

TEST_F(Console, Utf8ToUtf16)
{
	struct Row {
		const char *label;
		std::string text;
		std::u16string units;
	};
	// Bytes that do not form a valid character are passed on one by one, each as a unit of the
	// same value. U+1F600 less 0x10000 is 0xf600; its upper ten bits, 0x3d, give 0xd83d and its
	// lower ten, 0x200, give 0xde00. The literal "\xe2" "A" is split because A would otherwise be
	// read as another hex digit.
	const Row rows[] = {
		{"A LF B", "A\nB", u"A\r\nB"},
		{"two-byte", "\xc3\xa9", units({0xe9})},
		{"four-byte becomes a pair", "\xf0\x9f\x98\x80", units({0xd83d, 0xde00})},
		{"overlong", "\xc0\x80", units({0xc0, 0x80})},
		{"surrogate range", "\xed\xa0\x80", units({0xed, 0xa0, 0x80})},
		{"above U+10FFFF", "\xf4\x90\x80\x80", units({0xf4, 0x90, 0x80, 0x80})},
		{"lead byte at the end", "\xc3", units({0xc3})},
		{"lead byte before ASCII", "\xe2" "A", units({0xe2, u'A'})},
		{"stray continuation", "\x80z", units({0x80, u'z'})},
		{"five leading ones", "\xf8\x88\x80\x80\x80", units({0xf8, 0x88, 0x80, 0x80, 0x80})},
		{"highest value", "\xf4\x8f\xbf\xbf", units({0xdbff, 0xdfff})},
		{"three-byte", "\xe2\x82\xac", units({0x20ac})},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		fw.clear_console();
		console_write_utf8(row.text.c_str());
		ASSERT_EQ(writes().size(), 1u);
		EXPECT_EQ(writes()[0], row.units);
	}
}

TEST_F(Console, Chunks)
{
	struct Row {
		const char *label;
		std::string text;
		std::vector<size_t> chunk_units;
	};
	// Chunk sizes are in UTF-16 units after the CR is added: 299 characters and a line feed are
	// 301 units, written as 126, 126 and 49.
	const Row rows[] = {
		{"300 characters", std::string(300, 'x'), {126, 126, 48}},
		{"299 characters and a line feed", std::string(299, 'x') + "\n", {126, 126, 49}},
		{"exactly 126", std::string(126, 'x'), {126}},
		{"127", std::string(127, 'x'), {126, 1}},
		// A CR LF or a surrogate pair that starts at 125 ends the chunk at 127.
		{"line feed at 125", std::string(125, 'x') + "\nyz", {127, 2}},
		{"pair at 125", std::string(125, 'x') + "\xf0\x9f\x98\x80" "z", {127, 1}},
		{"empty", "", {}},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		fw.clear_console();
		console_write_utf8(row.text.c_str());
		std::vector<size_t> sizes;
		for (const std::u16string &w : writes())
			sizes.push_back(w.size());
		EXPECT_EQ(sizes, row.chunk_units);
	}
	fw.clear_console();
	console_write_utf8((std::string(125, 'x') + "\n").c_str());
	// Checks the content as well as the size: CR and LF must arrive in the same write.
	EXPECT_EQ(writes()[0].substr(125), u"\r\n");
}

// A failing OutputString is ignored: the rest is still written.
TEST_F(Console, OutputFailureIgnored)
{
	// The failure applies to one call. The first chunk of 126 units is lost and the second, with
	// the remaining 74, gets through; the call count includes the failed one.
	fw.fail("ConOut.OutputString", EFI_DEVICE_ERROR);
	console_write_utf8(std::string(200, 'x').c_str());
	EXPECT_EQ(fw.call_count("ConOut.OutputString"), 2);
	ASSERT_EQ(writes().size(), 1u);
	EXPECT_EQ(writes()[0].size(), 74u);

	fw.fail("ConOut.OutputString", EFI_DEVICE_ERROR);
	// Unlike the UTF-8 writer, this one hands the firmware's status back to its caller.
	EXPECT_EQ(console_write_utf16(u"x"), EFI_DEVICE_ERROR);
	EXPECT_EQ(console_write_utf16(u"y"), EFI_SUCCESS);
}

TEST_F(Console, NoConsole)
{
	fw.table()->ConOut = nullptr;
	EXPECT_EQ(console_write_utf16(u"x"), EFI_UNSUPPORTED);
	// The result is still the length of the message, so a caller cannot tell from it that nothing
	// was shown.
	EXPECT_EQ(log_printf(LOG_ERROR "ERROR: x\n"), 9);
}

// The option parser: which texts set which boot option flags, the
// tokenizer's cuts and quotes, and the parser's own pool.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_firmware.h"
#include "uefi/boot_options.h"
#include "uefi/console.h"
#include "uefi/video_option.h"

namespace {

// The flags as the image loads them, and as a case expects them after.
struct Flags {
	// Flags() is the state with no option given: the usual starting point of a case, and its
	// expected result when the text sets nothing.
	int32_t log_threshold = 7;
	uint8_t noinitrd = 0;
	uint8_t novamap = 0;
	uint8_t pci = 0;          // disable_early_pci_dma_flag
	uint8_t efi_option = 0;
	uint8_t nochunk = 0;
	uint32_t video_kind = GRAPHICS_OPTION_NONE;
	uint32_t video_mode = 0;

	bool operator==(const Flags &o) const
	{
		// A field added to Flags must also be added here, in operator<<, set_flags() and
		// current_flags(), or a wrong value in it goes unnoticed.
		return log_threshold == o.log_threshold && noinitrd == o.noinitrd && novamap == o.novamap &&
		       pci == o.pci && efi_option == o.efi_option && nochunk == o.nochunk &&
		       video_kind == o.video_kind && video_mode == o.video_mode;
	}
};

// Lets googletest print both sides of a failed comparison. The one-byte flags go through int()
// because a stream would write a uint8_t as a character.
std::ostream &operator<<(std::ostream &os, const Flags &f)
{
	return os << "{log " << f.log_threshold << ", noinitrd " << int(f.noinitrd) << ", novamap "
		  << int(f.novamap) << ", pci " << int(f.pci) << ", efi " << int(f.efi_option)
		  << ", nochunk " << int(f.nochunk) << ", video " << f.video_kind << "/" << f.video_mode
		  << "}";
}

void set_flags(const Flags &f)
{
	log_threshold = f.log_threshold;
	noinitrd_flag = f.noinitrd;
	novamap_flag = f.novamap;
	disable_early_pci_dma_flag = f.pci;
	efi_option_flag = f.efi_option;
	nochunk_flag = f.nochunk;
	// Not part of Flags, since no text in the table may change it; Effects checks it on its own
	// after each case.
	nokaslr_flag = 1;
	// Clears the whole record first, so that fields Flags does not carry cannot stay behind from
	// an earlier video option.
	graphics_option = graphics_option_record{};
	graphics_option.kind = f.video_kind;
	graphics_option.mode_or_width = f.video_mode;
}

Flags current_flags()
{
	Flags f;
	f.log_threshold = log_threshold;
	f.noinitrd = noinitrd_flag;
	f.novamap = novamap_flag;
	f.pci = disable_early_pci_dma_flag;
	f.efi_option = efi_option_flag;
	f.nochunk = nochunk_flag;
	f.video_kind = graphics_option.kind;
	f.video_mode = graphics_option.mode_or_width;
	return f;
}

// Builds an expected state from a base and one change. The change is a plain function pointer, so
// the lambdas passed in cannot capture anything.
Flags with(void (*change)(Flags &), const Flags &base = Flags())
{
	Flags f = base;
	change(f);
	return f;
}

class BootOptions : public fake::FirmwareTest {
protected:
	void SetUp() override { set_flags(Flags()); }
	void TearDown() override
	{
		// The flags are globals that outlive the test, so they are put back for whichever test
		// runs next.
		set_flags(Flags());
		FirmwareTest::TearDown();
	}
};

}  // namespace

// Each row sets the flags, parses a text and compares all of Flags, so an unwanted side effect
// fails as well. When several items write the log threshold the last one wins: "quiet efi=debug"
// ends at 10, "efi=debug quiet" at 4. Within one efi= list, no_disable_early_pci_dma beats its
// opposite in either order. In the length rows, 1017 filler bytes and " quiet" make exactly 1023
// and still count; with 1018 the last byte is cut and "quie" matches nothing.
TEST_F(BootOptions, Effects)
{
	const Flags none;
	Flags efi_set;  // efi_option_flag 1 beforehand, to see "efi" with a value clear it
	efi_set.efi_option = 1;
	// Serves as the expected result of setting the flag and as the starting state that shows the
	// no_ form clearing it.
	Flags pci_set;
	pci_set.pci = 1;
	// As a starting state it shows that efi=debug leaves a flag set earlier alone.
	Flags novamap_set;
	novamap_set.novamap = 1;

	const struct {
		std::string text;
		Flags before;
		Flags after;
	} cases[] = {
		{"", none, none},
		{" \t\n ", none, none},
		{"quiet", none, with([](Flags &f) { f.log_threshold = 4; })},
		{"quiet=0", none, with([](Flags &f) { f.log_threshold = 4; })},
		{"quiet=", none, with([](Flags &f) { f.log_threshold = 4; })},
		{"QUIET Quiet quiet2", none, none},
		{"noinitrd", none, with([](Flags &f) { f.noinitrd = 1; })},
		{"noinitrd=0", none, with([](Flags &f) { f.noinitrd = 1; })},
		{"nokaslr", none, none},
		{"novamap debug", none, none},  // "efi" items, not options of their own
		{"efi", efi_set, efi_set},
		{"efi=", efi_set, none},
		{"efi=anything", efi_set, none},
		{"efi=novamap", none, with([](Flags &f) { f.novamap = 1; })},
		{"efi=debug", novamap_set, with([](Flags &f) { f.log_threshold = 10; }, novamap_set)},
		{"efi=disable_early_pci_dma", none, pci_set},
		{"efi=disable_early_pci_dma,no_disable_early_pci_dma", none, none},
		{"efi=no_disable_early_pci_dma,disable_early_pci_dma", none, none},
		{"efi=no_disable_early_pci_dma", pci_set, none},
		{"efi=disable_early_pci_dma efi=debug", none,
		 with([](Flags &f) { f.pci = 1; f.log_threshold = 10; })},
		{"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", none, none},
		{"quiet efi=debug", none, with([](Flags &f) { f.log_threshold = 10; })},
		{"efi=debug quiet", none, with([](Flags &f) { f.log_threshold = 4; })},
		{"efi=novamap,debug", none, with([](Flags &f) { f.novamap = 1; f.log_threshold = 10; })},
		{"efi=\"novamap,debug\"", none, with([](Flags &f) { f.novamap = 1; f.log_threshold = 10; })},
		{"efi=\"novamap, debug\"", none, with([](Flags &f) { f.novamap = 1; })},
		{"efi=,,debug,", none, with([](Flags &f) { f.log_threshold = 10; })},
		{"efi=Novamap,novamapx,xdebug,debu", none, none},
		{"efi=nochunk", none, with([](Flags &f) { f.nochunk = 1; })},
		{"\"efi=debug\"", none, with([](Flags &f) { f.log_threshold = 10; })},
		{"\"quiet\"", none, with([](Flags &f) { f.log_threshold = 4; })},
		{"\"efi\"=debug", none, none},  // the name keeps its closing quote
		{"-- quiet", none, none},
		{"noinitrd -- quiet", none, with([](Flags &f) { f.noinitrd = 1; })},
		{"--=x quiet", none, with([](Flags &f) { f.log_threshold = 4; })},
		{"--x quiet", none, with([](Flags &f) { f.log_threshold = 4; })},
		{"video=efifb:mode=3", none,
		 with([](Flags &f) { f.video_kind = GRAPHICS_OPTION_MODE; f.video_mode = 3; })},
		{"video=efifb:list video=efifb:auto", none,
		 with([](Flags &f) { f.video_kind = GRAPHICS_OPTION_AUTO; })},
		{"video=vesafb:mode=3 video=efifb video", none, none},
		{"video=efifb:", none, none},
		// 0xA0 ends a token and lies between tokens: U+00A0 and U+00E0
		// (C3 A0) split there.
		{"quiet\xa0noinitrd", none, with([](Flags &f) { f.log_threshold = 4; f.noinitrd = 1; })},
		{"noinitrd\xc3\xa0quiet", none, with([](Flags &f) { f.log_threshold = 4; })},
		{"\xa0\xa0quiet\xa0", none, with([](Flags &f) { f.log_threshold = 4; })},
		// Only the first 1023 bytes are looked at.
		{std::string(1017, 'x') + " quiet", none, with([](Flags &f) { f.log_threshold = 4; })},
		{std::string(1018, 'x') + " quiet", none, none},
	};
	for (const auto &c : cases) {
		set_flags(c.before);
		// The parser gets the buffer of this copy, so a write into the caller's text shows up
		// against c.text below.
		const std::string text = c.text;
		EXPECT_EQ(apply_boot_options(text.c_str()), EFI_SUCCESS) << c.text;
		EXPECT_EQ(current_flags(), c.after) << '"' << c.text.substr(0, 60) << '"';
		EXPECT_EQ(text, c.text) << "the caller's text is not touched";
		EXPECT_EQ(nokaslr_flag, 1);
	}
	// One fw serves all rows, so the count adds up to one allocation per row; the empty and the
	// blank text take a pool too.
	EXPECT_EQ(fw.pool_allocations(), int(std::size(cases)));
}

TEST_F(BootOptions, NullTextChangesNothing)
{
	// A null text is a success and returns before a pool is asked for, unlike an empty one.
	EXPECT_EQ(apply_boot_options(nullptr), EFI_SUCCESS);
	EXPECT_EQ(current_flags(), Flags());
	EXPECT_EQ(fw.call_count("AllocatePool"), 0);
}

TEST_F(BootOptions, PoolFailureChangesNothing)
{
	fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
	// The text holds three options that would each change a flag, so this shows that nothing is
	// applied before the copy has been made.
	EXPECT_EQ(apply_boot_options("quiet noinitrd efi=novamap"), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(current_flags(), Flags());
	// The parser prints nothing about the failure; its caller gets the status to report.
	EXPECT_EQ(fw.console_text(), "");
}

TEST_F(BootOptions, CopyIsCutAndFreed)
{
	const std::string text = std::string(2000, 'y');
	EXPECT_EQ(apply_boot_options(text.c_str()), EFI_SUCCESS);
	std::vector<std::string> pools;
	for (const fake::Call &c : fw.calls()) {
		// Collects the details of all allocations, so the comparison below checks their number as
		// well as the type and size.
		if (c.name == "AllocatePool")
			pools.push_back(c.detail);
	}
	// 1023 bytes and the NUL, as loader data.
	EXPECT_EQ(pools, std::vector<std::string>{"type=2 size=1024"});
	EXPECT_EQ(fw.call_count("FreePool"), 1);
}

// Cuts each text into tokens until its end. A quote that opens the token keeps spaces inside it,
// yet "=" still splits: "a=b c" in quotes gives the name a and the value b c, without the closing
// quote. A quoted name followed by "=" loses only its opening quote, because the closing one is
// not the token's last byte.
TEST(SplitNextParam, Tokens)
{
	struct Token {
		std::string name;
		// Keeps two cases apart: "a" has no value and gives a null pointer, while "a=" has an
		// empty one.
		const char *value;  // nullptr: no value
	};
	const struct {
		std::string text;
		std::vector<Token> tokens;
	} cases[] = {
		{"a=b c", {{"a", "b"}, {"c", nullptr}}},
		{"a   b", {{"a", nullptr}, {"b", nullptr}}},
		{"a\tb\nc\xa0" "d", {{"a", nullptr}, {"b", nullptr}, {"c", nullptr}, {"d", nullptr}}},
		{"a=b=c", {{"a", "b=c"}}},
		{"a==b", {{"a", "=b"}}},
		{"=a", {{"=a", nullptr}}},       // an "=" at index 0 does not split
		{"=a=b", {{"=a", "b"}}},
		{"a=", {{"a", ""}}},
		{"a=\"b c\" d", {{"a", "b c"}, {"d", nullptr}}},
		{"a=\"\"", {{"a", ""}}},
		{"a=\"", {{"a", ""}}},
		{"a=b\"", {{"a", "b\""}}},     // the value does not open with a quote
		{"a=\"b\"c", {{"a", "b\"c"}}},  // only the token's last byte is stripped
		{"\"a\"", {{"a", nullptr}}},
		{"\"a b\" c", {{"a b", nullptr}, {"c", nullptr}}},
		{"\"a b\"=c", {{"a b\"", "c"}}},
		{"\"a=b c\"", {{"a", "b c"}}},
		{"\"a=\"b\"\"", {{"a", "b\""}}},
		{"a\"b c\"d e", {{"a\"b c\"d", nullptr}, {"e", nullptr}}},
		{"a=\"b c", {{"a", "b c"}}},      // an open quote runs to the end
		{"\"", {{"", nullptr}}},
		{"\" ", {{" ", nullptr}}},
		{"\"\"", {{"", nullptr}}},
	};
	for (const auto &c : cases) {
		// A fresh writable copy per row, since split_next_param() takes a char * that is not
		// const. The values collected below are compared while this buffer is still alive.
		std::vector<char> buffer(c.text.begin(), c.text.end());
		buffer.push_back('\0');
		// Only the leading blanks are skipped here. The loop relies on split_next_param() to
		// return a position past the blanks after a token, so "a   b" gives two tokens and no
		// empty one between them.
		char *position = skip_whitespace(buffer.data());
		std::vector<Token> tokens;
		while (*position) {
			char *name = nullptr;
			char *value = nullptr;
			char *next = split_next_param(position, &name, &value);
			// Each call must move forward, or the loop would never end.
			ASSERT_GT(next, position) << c.text;
			// The furthest allowed position is the terminating NUL, where the loop stops; beyond
			// it the next read would leave the buffer.
			ASSERT_LE(next, buffer.data() + c.text.size()) << c.text;
			tokens.push_back({name, value});
			position = next;
		}
		// Fatal on a mismatch, because the loop below indexes both lists with the same i.
		ASSERT_EQ(tokens.size(), c.tokens.size()) << '"' << c.text << '"';
		for (size_t i = 0; i < tokens.size(); i++) {
			EXPECT_EQ(tokens[i].name, c.tokens[i].name) << '"' << c.text << "\" token " << i;
			if (c.tokens[i].value)
				EXPECT_STREQ(tokens[i].value, c.tokens[i].value)
					<< '"' << c.text << "\" token " << i;
			else
				EXPECT_EQ(tokens[i].value, nullptr) << '"' << c.text << "\" token " << i;
		}
	}
}

// A word counts only as a whole item between commas, with the same case and no blanks trimmed, so
// " novamap" does not match. The last row matters most: an item that merely ends in the word must
// not count, or no_disable_early_pci_dma would also switch the option on.
TEST(OptionListHas, Items)
{
	const struct {
		const char *list;
		const char *word;
		int result;
	} cases[] = {
		{"novamap", "novamap", 1},
		{"debug,novamap", "novamap", 1},
		{",novamap,", "novamap", 1},
		{"novamapx", "novamap", 0},
		{"xnovamap", "novamap", 0},
		{"nova", "novamap", 0},
		{"nova,map", "novamap", 0},
		{"", "novamap", 0},
		{",,", "novamap", 0},
		{" novamap", "novamap", 0},
		{"novamap ,debug", "novamap", 0},
		{"NOVAMAP", "novamap", 0},
		{"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(option_list_has(c.list, c.word), c.result) << c.list << " / " << c.word;
}

TEST(SkipWhitespace, EveryWhiteSpaceByte)
{
	char text[] = " \t\n\v\f\r\xa0x \xa0";
	// The seven bytes at 0 to 6 are skipped and the x at 7 stops the scan.
	EXPECT_EQ(skip_whitespace(text), text + 7);
	// Starts at the blank after the x and passes 0xa0 at 9 to the NUL at 10, which must not count
	// as white space.
	EXPECT_EQ(skip_whitespace(text + 8), text + 10);  // ends at the NUL
	// 0x1f lies just below the space, and 0x85 is a high byte like 0xa0; neither may be skipped.
	char not_space[] = "\x1f\x85";
	EXPECT_EQ(skip_whitespace(not_space), not_space);
	EXPECT_EQ(skip_whitespace(not_space + 1), not_space + 1);
}

TEST(EfiOptionFlagInverse, Values)
{
	efi_option_flag = 0;
	EXPECT_EQ(efi_option_flag_inverse(), 1u);
	efi_option_flag = 1;
	EXPECT_EQ(efi_option_flag_inverse(), 0u);
	// This test has no fixture to restore the flag, so it puts back the default itself.
	efi_option_flag = 0;
}

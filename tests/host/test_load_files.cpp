// Files named on the command line, against the fake firmware with fake
// volumes and the device-path-from-text protocol: the scan of the raw load
// options, the growth of the result buffer, the choice of the volume and
// every failure with what it prints and gives back.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "fake_file_system.h"
#include "fake_firmware.h"
#include "uefi/load_files.h"
#include "uefi/memory_services.h"

namespace {

using fake::FakeDevicePathFromText;
using fake::FakeFile;
using fake::FakeFirmware;
using fake::FakeVolume;

// Placed in both outputs before each load. A failure must leave it there, while a scan that loads
// no bytes overwrites it with zeros, so the tests can tell the two apart.
constexpr uint32_t kUnwritten = 0xdeadbeef;

using fake::shown;

// Only the low eight bits are kept, so i * 7 repeats every 256 bytes. The i >> 8 term shifts each
// such block by one: byte 0 is seed and byte 256 is seed + 1. Data that lands a block too early or
// too late therefore does not compare equal.
std::vector<uint8_t> pattern(size_t count, uint8_t seed)
{
	std::vector<uint8_t> out(count);
	for (size_t i = 0; i < count; ++i)
		out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
	return out;
}

// The expected result of several files is their bytes back to back, with no padding between them.
std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts)
{
	return fake::concat(parts);
}

// One machine: the firmware, the image's own volume, a second volume on
// VenHw(2), and (when installed) the device-path-from-text protocol. The
// protocol cache of the loader starts empty.
struct Machine {
	Machine() { device_path_from_text_cache = nullptr; image_volume.as_image_volume(); }
	// The cached pointer can refer to the converter member of this Machine, which is about to be
	// destroyed. Left in place, it would dangle into the next test.
	~Machine() { device_path_from_text_cache = nullptr; }

	// Both outputs are reset on each call, so a second load cannot pass on values left by the
	// first. For the same reason, give back an earlier result before loading again, because its
	// address is lost here.
	EFI_STATUS load(const std::u16string &line, const CHAR16 *option = u"initrd=", bool with_nul = true)
	{
		fw.set_load_options(line, with_nul);
		address = size = kUnwritten;
		// The loader takes the option's length in bytes and without a terminating NUL: u"initrd="
		// has 7 units, which gives 14.
		const uint32_t option_bytes = static_cast<uint32_t>(2 * std::char_traits<char16_t>::length(option));
		return load_files_from_command_line(&fw.loaded_image(), option, option_bytes, preferred_limit,
						    hard_limit, &address, &size);
	}
	// The result passes to the caller: give it back, as the test's caller.
	void release_result()
	{
		// The size comes first and the address second. Call this only after a successful load, and
		// before verify(), which would otherwise report the pages as leaked.
		free_page_range(size, address);
	}

	FakeFirmware fw;
	FakeVolume image_volume;
	FakeVolume second_volume;
	// Merely having this member changes nothing; the firmware offers the protocol only after
	// install().
	FakeDevicePathFromText converter;
	uint32_t preferred_limit = 0xffffffff;
	uint32_t hard_limit = 0xffffffff;
	uint32_t address = kUnwritten;
	uint32_t size = kUnwritten;
};

// --- the scan of the load options

TEST(LoadFiles, ScanFindsEveryOccurrence)
{
	const std::u16string long_name(300, u'n');
	const std::u16string cut_name(255, u'n');
	const std::u16string filler(600, u'f');
	const std::vector<uint8_t> a = pattern(100, 1), b = pattern(250, 2), quoted = pattern(10, 3),
				   in_dir = pattern(20, 4), unnamed = pattern(30, 5), cut = pattern(40, 6);
	// A name needs at least one unit after the option text: "initrd=" at the very end opens
	// nothing, but "initrd= b.img" opens an empty name. Leading separators are dropped and inner
	// ones turned, so "//dir/b.img" opens "dir\b.img". A name is cut at 255 units and the scan
	// resumes right there, which is how an option that directly follows 255 units of name is still
	// found.
	const struct {
		const char *name;
		std::u16string line;
		bool with_nul;
		std::vector<std::string> opened;  // as Open gets them
		std::vector<uint8_t> loaded;
	} cases[] = {
		{"two files back to back", u"initrd=\\a.img initrd=/b.img", true, {"a.img", "b.img"}, joined({a, b})},
		{"inside a longer word", u"xinitrd=a.img", true, {"a.img"}, a},
		{"after --", u"root=/dev/vda -- initrd=a.img", true, {"a.img"}, a},
		{"after a line feed", u"quiet\ninitrd=a.img", true, {"a.img"}, a},
		{"after a NUL unit", std::u16string(u"quiet\0initrd=a.img", 18), true, {"a.img"}, a},
		{"past the command line's 1023 bytes", filler + u" " + filler + u" initrd=a.img", true, {"a.img"}, a},
		{"inside quotes", u"x=\"initrd=a.img\"", true, {"a.img\""}, quoted},
		{"separators in the name become backslashes", u"initrd=//dir/b.img", true, {"dir\\b.img"}, in_dir},
		{"an empty name is opened; the word after the space is no name", u"initrd= b.img", true, {""},
		 unnamed},
		{"options ending with the option text", u"initrd=a.img initrd=", false, {"a.img"}, a},
		{"only the option text", u"initrd=", false, {}, {}},
		{"no occurrence", u"root=/dev/vda", true, {}, {}},
		{"case matters", u"INITRD=a.img", true, {}, {}},
		{"a name of 300 units: its first 255 are opened", u"initrd=" + long_name, true,
		 {fake::to_utf8(cut_name)}, cut},
		{"the rest of a cut name is scanned on", u"initrd=" + cut_name + u"initrd=b.img", true,
		 {fake::to_utf8(cut_name), "b.img"}, joined({cut, b})},
		{"a zero-byte file, then a file", u"initrd=empty initrd=a.img", true, {"empty", "a.img"}, a},
		{"a zero-byte file alone", u"initrd=empty", true, {"empty"}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each file has its own seed and length, so opening the wrong one also gives wrong
		// contents and a wrong size, not just a different name in the list.
		Machine m;
		m.image_volume.add(u"a.img", a);
		m.image_volume.add(u"b.img", b);
		m.image_volume.add(u"a.img\"", quoted);
		m.image_volume.add(u"dir\\b.img", in_dir);
		m.image_volume.add(u"", unnamed);
		m.image_volume.add(u"empty", {});
		m.image_volume.add(cut_name, cut);

		const EFI_STATUS status = m.load(c.line, u"initrd=", c.with_nul);
		// The names are compared in order and before the status is looked at, so a zero-byte file
		// must appear here although it adds nothing to the result.
		EXPECT_EQ(m.fw.call_details("File.Open"), c.opened);
		// Finding no option and finding only empty files end alike: EFI_NOT_READY, with both
		// outputs set to zero and no pages allocated. There is nothing to give back in this
		// branch.
		if (c.loaded.empty()) {
			EXPECT_EQ(status, EFI_NOT_READY);
			EXPECT_EQ(m.address, 0u);
			EXPECT_EQ(m.size, 0u);
			EXPECT_EQ(m.fw.call_count("AllocatePages"), 0);
		} else {
			ASSERT_EQ(status, EFI_SUCCESS);
			EXPECT_EQ(m.size, c.loaded.size());
			EXPECT_EQ(FakeFirmware::bytes_at(m.address, m.size), c.loaded);
			EXPECT_EQ(m.address % EFI_PAGE_SIZE, 0u);
			EXPECT_EQ(m.fw.page_type(m.address), EfiLoaderData);
			m.release_result();
		}
		EXPECT_EQ(m.fw.console_text(), "");
		EXPECT_EQ(m.fw.verify(), "");
	}
}

// The window is LoadOptionsSize / 2 units (an odd last byte does not
// count), and the option text is the one asked for.
TEST(LoadFiles, WindowAndOption)
{
	Machine m;
	m.image_volume.add(u"a", pattern(5, 9));
	m.image_volume.add(u"board.dtb", pattern(7, 9));
	m.fw.set_load_options(u"initrd=ab dtb=board.dtb", false);
	// 17 bytes are 8 whole units, so the window ends after "initrd=a". The name is then "a" rather
	// than "ab", and the later option lies outside.
	m.fw.loaded_image().LoadOptionsSize = 17;
	// The loader is called directly because load() sets the load options anew and would undo the
	// shortened size.
	ASSERT_EQ(load_files_from_command_line(&m.fw.loaded_image(), u"initrd=", 14, 0xffffffff, 0xffffffff,
					       &m.address, &m.size),
		  EFI_SUCCESS);
	EXPECT_EQ(m.fw.call_details("File.Open"), std::vector<std::string>{"a"});
	EXPECT_EQ(m.size, 5u);
	m.release_result();

	m.fw.clear_calls();
	// The line also names "ab" with the other option, and no such file is on the volume. An
	// attempt to load it would fail the call.
	ASSERT_EQ(m.load(u"initrd=ab dtb=board.dtb", u"dtb="), EFI_SUCCESS);
	EXPECT_EQ(m.fw.call_details("File.Open"), std::vector<std::string>{"board.dtb"});
	EXPECT_EQ(m.size, 7u);
	m.release_result();
	EXPECT_EQ(m.fw.verify(), "");
}

TEST(LoadFiles, NullOutputsAreRefused)
{
	Machine m;
	m.fw.set_load_options(u"initrd=a.img");
	m.image_volume.add(u"a.img", pattern(5, 1));
	EXPECT_EQ(load_files_from_command_line(&m.fw.loaded_image(), u"initrd=", 14, 0xffffffff, 0xffffffff,
					       nullptr, &m.size),
		  EFI_INVALID_PARAMETER);
	EXPECT_EQ(load_files_from_command_line(&m.fw.loaded_image(), u"initrd=", 14, 0xffffffff, 0xffffffff,
					       &m.address, nullptr),
		  EFI_INVALID_PARAMETER);
	// The null check comes before any firmware call, so a refused call has nothing to undo.
	EXPECT_TRUE(m.fw.calls().empty());
	EXPECT_EQ(m.fw.verify(), "");
}

// --- the result buffer

// The buffer grows only when the page-rounded total grows; a new buffer
// takes over the old one's bytes and the old pages go back.
TEST(LoadFiles, BufferGrowsByWholePages)
{
	// What counts is the total rounded up to 4096-byte pages. 4095 + 1 is 4096 and stays in one
	// page, while 4096 + 1 is 4097 and needs two, so the first file's bytes move to a new buffer.
	const struct {
		const char *name;
		uint32_t first, second;
		int allocations;
	} cases[] = {
		{"100 + 200 bytes share one page", 100, 200, 1},
		{"4,000 + 200 bytes move to two pages", 4000, 200, 2},
		{"4,096 + 1 bytes", 4096, 1, 2},
		{"4,095 + 1 bytes fill one page", 4095, 1, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Machine m;
		m.image_volume.add(u"one", pattern(c.first, 1));
		m.image_volume.add(u"two", pattern(c.second, 2));
		ASSERT_EQ(m.load(u"initrd=one initrd=two"), EFI_SUCCESS);
		EXPECT_EQ(m.size, c.first + c.second);
		EXPECT_EQ(FakeFirmware::bytes_at(m.address, m.size), joined({pattern(c.first, 1), pattern(c.second, 2)}));

		const std::vector<std::string> allocations = m.fw.call_details("AllocatePages");
		ASSERT_EQ(static_cast<int>(allocations.size()), c.allocations);
		// The blank after the number is part of the search, so that "pages=1" cannot match a
		// longer number such as "pages=12".
		EXPECT_NE(allocations.back().find("pages=" + std::to_string(stub_pages_for_bytes(c.first + c.second)) +
						  " "),
			  std::string::npos)
			<< allocations.back();
		const std::vector<std::string> frees = m.fw.call_details("FreePages");
		if (c.allocations == 2) {
			// The first buffer, of one page, went back.
			ASSERT_EQ(frees.size(), 1u);
			EXPECT_NE(frees[0].find("pages=1"), std::string::npos) << frees[0];
		} else {
			EXPECT_TRUE(frees.empty());
		}
		m.release_result();
		EXPECT_EQ(m.fw.verify(), "");
	}
}

// Below preferred_limit first; only "out of resources" tries hard_limit.
TEST(LoadFiles, PreferredLimitIsTriedFirst)
{
	enum Limits { kPreferredLower, kPreferredHigher };
	const struct {
		const char *name;
		Limits limits;
		EFI_STATUS first_failure;  // 0: the first try succeeds
		EFI_STATUS expected;
		int tries;
	} cases[] = {
		{"below the preferred limit", kPreferredLower, 0, EFI_SUCCESS, 1},
		{"preferred out of resources: the hard limit", kPreferredLower, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, 2},
		{"preferred not found is final", kPreferredLower, EFI_NOT_FOUND, EFI_NOT_FOUND, 1},
		{"a preferred limit not below the hard one", kPreferredHigher, 0, EFI_SUCCESS, 1},
		{"then out of resources is final", kPreferredHigher, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Machine m;
		m.image_volume.add(u"a", pattern(100, 1));
		// Both limits are inclusive last addresses: the higher is the last byte of the arena, and
		// the lower lies 1 MiB below that. The space between them lets the final address check
		// tell which limit was obeyed.
		const uint32_t lower = m.fw.arena_end() - 0x100001;
		const uint32_t higher = m.fw.arena_end() - 1;
		m.preferred_limit = c.limits == kPreferredLower ? lower : higher;
		m.hard_limit = c.limits == kPreferredLower ? higher : lower;
		// Only the first AllocatePages call is made to fail. A second try, where there is one,
		// succeeds.
		if (c.first_failure)
			m.fw.fail("AllocatePages", c.first_failure);
		EXPECT_EQ(m.load(u"initrd=a"), c.expected);

		std::vector<std::string> expected;
		// The first try uses the lower of the two limits in both arrangements, because a preferred
		// limit above the hard one must not lift it. The second entry is read only in the case
		// with two tries.
		const uint32_t limits[] = {c.limits == kPreferredLower ? lower : m.hard_limit, higher};
		for (int i = 0; i < c.tries; ++i) {
			char text[96];
			snprintf(text, sizeof(text), "type=1 memory_type=2 pages=1 address=%#x", limits[i]);
			expected.push_back(text);
		}
		EXPECT_EQ(m.fw.call_details("AllocatePages"), expected);
		if (c.expected == EFI_SUCCESS) {
			// After a failed first try the pages may lie anywhere up to the higher limit;
			// otherwise their last byte must stay below the lower one.
			EXPECT_LE(m.address + EFI_PAGE_SIZE - 1, c.first_failure ? higher : lower);
			m.release_result();
		} else {
			EXPECT_EQ(m.fw.console_text(), shown({"ERROR: Failed to allocate memory for files\n"}));
		}
		EXPECT_EQ(m.fw.verify(), "");
	}
}

// --- the volume

TEST(LoadFiles, NameChoosesTheVolume)
{
	const std::vector<uint8_t> volume = fake::volume_node(2);
	const std::u16string long_path(300, u'p');
	const std::vector<uint8_t> file = pattern(64, 7);
	// The volume comes from the converted path if that path matches one, and otherwise from the
	// image. A bare name that matches nothing is opened as typed. When OpenVolume answers
	// unsupported or not found, the image's volume is asked for the name from the path, "\a.img"
	// with its backslash. Other errors, and a node that is not a usable file path, end the load.
	const struct {
		const char *name;
		bool converter;
		std::u16string text;          // the name; converted to path (nothing when path is empty)
		std::vector<uint8_t> path;
		EFI_STATUS open_volume_failure;  // of the second volume
		EFI_STATUS expected;
		std::vector<std::string> second_opened;  // what each volume was asked for
		std::vector<std::string> image_opened;
		std::string messages;
	} cases[] = {
		{"no converter: the image's volume", false, u"a.img", {}, 0, EFI_SUCCESS, {}, {"a.img"}, ""},
		{"a path on a second volume", true, u"VenHw(2)/\\dir\\x.img",
		 fake::concat({volume, fake::file_path_node(u"\\dir\\x.img")}), 0, EFI_SUCCESS, {"\\dir\\x.img"}, {},
		 ""},
		{"slashes in its path name", true, u"VenHw(2)/a", fake::concat({volume, fake::file_path_node(u"/a.img")}),
		 0, EFI_SUCCESS, {"\\a.img"}, {}, ""},
		{"a bare file name matches no volume", true, u"a.img", fake::file_path_node(u"a.img"), 0, EFI_SUCCESS,
		 {}, {"a.img"}, ""},
		{"a text that does not convert", true, u"a.img", {}, 0, EFI_SUCCESS, {}, {"a.img"}, ""},
		{"a volume without a file", true, u"VenHw(2)", volume, 0, EFI_LOAD_ERROR, {}, {},
		 shown({"WARNING: Unexpected device path node type: (7f, ff)\n"})},
		{"another node after the volume", true, u"VenHw(2)/x",
		 fake::concat({volume, fake::vendor_media_node(EFI_FILE_INFO_ID)}), 0, EFI_LOAD_ERROR, {}, {},
		 shown({"WARNING: Unexpected device path node type: (4, 3)\n"})},
		{"a file path node shorter than its head", true, u"VenHw(2)/y",
		 fake::concat({volume, {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2, 0}, fake::end_node()}), 0,
		 EFI_LOAD_ERROR, {}, {}, shown({"WARNING: Unexpected device path node type: (4, 4)\n"})},
		{"OpenVolume unsupported: the image's volume with the path name", true, u"VenHw(2)/\\a.img",
		 fake::concat({volume, fake::file_path_node(u"\\a.img")}), EFI_UNSUPPORTED, EFI_SUCCESS, {},
		 {"\\a.img"}, shown({"ERROR: Failed to open volume\n"})},
		{"OpenVolume not found: the same", true, u"VenHw(2)/\\a.img",
		 fake::concat({volume, fake::file_path_node(u"\\a.img")}), EFI_NOT_FOUND, EFI_SUCCESS, {}, {"\\a.img"},
		 shown({"ERROR: Failed to open volume\n"})},
		{"OpenVolume failing otherwise", true, u"VenHw(2)/\\a.img",
		 fake::concat({volume, fake::file_path_node(u"\\a.img")}), EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {}, {},
		 shown({"ERROR: Failed to open volume\n"})},
		{"a path name of 300 units: 255 of them", true, u"VenHw(2)/long",
		 fake::concat({volume, fake::file_path_node(long_path)}), 0, EFI_SUCCESS,
		 {fake::to_utf8(long_path.substr(0, 255))}, {}, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Machine m;
		m.second_volume.on_device(volume);
		if (c.converter)
			m.converter.install();
		// An unmapped text converts to nothing, which is what the case "a text that does not
		// convert" relies on.
		if (!c.path.empty())
			m.converter.map(c.text, c.path);
		// Both volumes hold the same names with the same bytes, so the contents cannot reveal
		// which one was used. The lists of opened names decide that.
		for (const char16_t *name : {u"a.img", u"\\a.img", u"\\dir\\x.img"}) {
			m.image_volume.add(name, file);
			m.second_volume.add(name, file);
		}
		// The file exists only under the 255-unit name, so an Open with all 300 units would not
		// find it.
		m.second_volume.add(long_path.substr(0, 255), file);
		if (c.open_volume_failure)
			m.fw.fail("Volume.OpenVolume", c.open_volume_failure, 2);  // after the first file's

		// A file loaded before shows the buffer given back on failure.
		m.image_volume.add(u"first", pattern(3000, 1));
		// "first" goes through the converter too. It has no mapping, so it is loaded from the
		// image's volume before the name under test.
		EXPECT_EQ(m.load(u"initrd=first initrd=" + c.text), c.expected);
		std::vector<std::string> image_opened = {"first"};
		image_opened.insert(image_opened.end(), c.image_opened.begin(), c.image_opened.end());
		EXPECT_EQ(m.image_volume.opened().size(), image_opened.size());
		std::vector<std::string> got_image, got_second;
		for (const auto &n : m.image_volume.opened())
			got_image.push_back(fake::to_utf8(n));
		for (const auto &n : m.second_volume.opened())
			got_second.push_back(fake::to_utf8(n));
		EXPECT_EQ(got_image, image_opened);
		EXPECT_EQ(got_second, c.second_opened);
		EXPECT_EQ(m.fw.console_text(), c.messages);
		if (c.converter) {
			EXPECT_EQ(m.converter.converted(), std::vector<std::u16string>({u"first", c.text}));
		}
		if (c.expected == EFI_SUCCESS) {
			EXPECT_EQ(FakeFirmware::bytes_at(m.address, m.size), joined({pattern(3000, 1), file}));
			m.release_result();
		} else {
			// The outputs keep their old values although the first file was loaded, so a caller
			// cannot pick up the address of a buffer that has been freed.
			EXPECT_EQ(m.address, kUnwritten);
			EXPECT_EQ(m.size, kUnwritten);
		}
		// Every converted path, root and file went back, and the buffer too.
		EXPECT_EQ(m.fw.verify(), "");
	}
}

// The protocol is looked up until it is found, then kept for every later
// file and call.
TEST(LoadFiles, ConverterIsLookedUpOnceFound)
{
	Machine m;
	m.image_volume.add(u"a", pattern(10, 1));
	ASSERT_EQ(m.load(u"initrd=a initrd=a"), EFI_SUCCESS);
	m.release_result();
	// A failed lookup is not remembered, so a protocol that appears later can still be found. The
	// second half of the test depends on this.
	EXPECT_EQ(m.fw.call_count("LocateProtocol"), 2) << "without it, each file asks again";
	EXPECT_EQ(device_path_from_text_cache, nullptr);

	m.converter.install();
	// Clears the two fruitless lookups, so the count below covers only the calls made after the
	// installation.
	m.fw.clear_calls();
	ASSERT_EQ(m.load(u"initrd=a initrd=a"), EFI_SUCCESS);
	m.release_result();
	ASSERT_EQ(m.load(u"initrd=a"), EFI_SUCCESS);
	m.release_result();
	// Three files in two separate loads share one lookup, because the cache is global and survives
	// the return from the loader.
	EXPECT_EQ(m.fw.call_count("LocateProtocol"), 1);
	EXPECT_EQ(device_path_from_text_cache, &m.converter.protocol);
	EXPECT_EQ(m.converter.converted().size(), 3u);
	EXPECT_EQ(m.fw.verify(), "");
}

// --- failures

// Every failing step: its message, its status, and what goes back (the
// leak check: the buffer of what was loaded before, every converted path,
// root and file). The output values stay unwritten.
TEST(LoadFiles, FailuresPrintAndGiveBack)
{
	enum Second { kPlain, kHugeSize, kCarry, kRoundingWraps, kOverreport, kReadsNothing, kLongInfoName,
		      kNoImageVolume, kEmptyName };
	const struct {
		const char *name;
		Second second;
		const char *fail;  // a call to fail, nth time
		// Mostly 2, so that the first file gets past the step and a buffer already exists when the
		// second one fails. That buffer must then go back.
		int nth;
		EFI_STATUS status;
		EFI_STATUS expected;
		std::string messages;
	} cases[] = {
		{"image volume without a file system", kNoImageVolume, nullptr, 0, 0, EFI_UNSUPPORTED,
		 shown({"ERROR: Failed to handle fs_proto\n"})},
		{"image volume does not open", kPlain, "Volume.OpenVolume", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
		 shown({"ERROR: Failed to open volume\n"})},
		{"Open", kPlain, "File.Open", 2, EFI_NOT_FOUND, EFI_NOT_FOUND,
		 shown({"ERROR: Failed to open file: b.img\n"})},
		{"Open of an empty name", kEmptyName, nullptr, 0, 0, EFI_NOT_FOUND,
		 shown({"ERROR: Failed to open file: \n"})},
		{"GetInfo", kPlain, "File.GetInfo", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
		 shown({"ERROR: Failed to get file info\n"})},
		{"a file name longer than 255 units", kLongInfoName, nullptr, 0, 0, EFI_BUFFER_TOO_SMALL,
		 shown({"ERROR: Failed to get file info\n"})},
		{"page allocation", kPlain, "AllocatePages", 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
		 shown({"ERROR: Failed to allocate memory for files\n"})},
		{"Read", kPlain, "File.Read", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
		 shown({"ERROR: Failed to read file\n"})},
		{"a FileSize past 32 bits", kHugeSize, nullptr, 0, 0, EFI_OUT_OF_RESOURCES,
		 shown({"ERROR: Failed to allocate memory for files\n"})},
		{"a size that carries the total past 32 bits", kCarry, nullptr, 0, 0, EFI_OUT_OF_RESOURCES,
		 shown({"ERROR: Failed to allocate memory for files\n"})},
		{"a total whose page rounding wraps", kRoundingWraps, nullptr, 0, 0, EFI_OUT_OF_RESOURCES,
		 shown({"ERROR: Failed to allocate memory for files\n"})},
		{"a Read that reports more than it was asked for", kOverreport, nullptr, 0, 0, EFI_LOAD_ERROR,
		 shown({"ERROR: Failed to read file\n"})},
		{"a Read that delivers nothing while bytes remain", kReadsNothing, nullptr, 0, 0, EFI_LOAD_ERROR,
		 shown({"ERROR: Failed to read file\n"})},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Machine m;
		// The replacement handle has no file system on it, so the load already fails at its first
		// file. This is why its line names just one.
		if (c.second == kNoImageVolume)
			m.fw.loaded_image().DeviceHandle = m.fw.new_handle();
		m.image_volume.add(u"a.img", pattern(3000, 1));
		FakeFile &b = m.image_volume.add(u"b.img", pattern(2000, 2));
		switch (c.second) {
		case kHugeSize:
			b.report_size = true;
			// Cut to 32 bits this size would be 100, an ordinary small file. The upper half has to
			// be checked before the value is narrowed.
			b.reported_size = 0x100000000ull + 100;
			break;
		case kCarry:
			b.report_size = true;
			// The size itself fits in 32 bits, but with the 3000 bytes already loaded the total is
			// exactly 0x100000000, which would wrap to zero.
			b.reported_size = 0xffffffffull - 3000 + 1;
			break;
		case kRoundingWraps:
			b.report_size = true;
			// Here the total is 0xfffff001 and still fits. Adding 4095 to round it up to whole
			// pages gives 0x100000000, so an unchecked rounding would ask for zero pages.
			b.reported_size = 0xfffff001ull - 3000;
			break;
		case kOverreport:
			b.read_chunk = 1000;
			b.read_overreport = 1001;
			break;
		case kReadsNothing:
			// The read succeeds with zero bytes. A loop that waited only for the remaining count
			// to reach zero would never end.
			b.read_nothing = true;
			break;
		case kLongInfoName:
			// One unit more than the 255 that are accepted. The status from GetInfo is passed on,
			// with no second try using a larger buffer.
			b.info_name = std::u16string(256, u'b');
			break;
		default:
			break;
		}
		if (c.fail)
			m.fw.fail(c.fail, c.status, c.nth);

		// In the empty-name line the blank ends the name at once, so "b.img" is never asked for
		// although it is on the volume.
		const std::u16string line = c.second == kNoImageVolume ? u"initrd=b.img"
					    : c.second == kEmptyName   ? u"initrd=a.img initrd= b.img"
								       : u"initrd=a.img initrd=b.img";
		EXPECT_EQ(m.load(line), c.expected);
		EXPECT_EQ(m.fw.console_text(), c.messages);
		EXPECT_EQ(m.address, kUnwritten);
		EXPECT_EQ(m.size, kUnwritten);
		EXPECT_EQ(m.fw.verify(), "");
	}
}

// A Read may deliver a file in parts; each part lands after the last.
TEST(LoadFiles, ReadInParts)
{
	Machine m;
	m.image_volume.add(u"a", pattern(10, 1));
	m.image_volume.add(u"b", pattern(5000, 2)).read_chunk = 1500;
	ASSERT_EQ(m.load(u"initrd=a initrd=b"), EFI_SUCCESS);
	EXPECT_EQ(FakeFirmware::bytes_at(m.address, m.size), joined({pattern(10, 1), pattern(5000, 2)}));
	// Each request asks for everything still missing: after 1500 of 5000 bytes it is 3500, then
	// 2000, then 500. The leading 10 is the first file, so the parts of the second one start at
	// offset 10 of the buffer.
	EXPECT_EQ(m.fw.call_details("File.Read"), std::vector<std::string>({"10", "5000", "3500", "2000", "500"}));
	m.release_result();
	EXPECT_EQ(m.fw.verify(), "");
}

}  // namespace

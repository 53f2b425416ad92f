// Graphics output against the fake firmware and its Graphics Output fake:
// the record's table, the choice of the instance, each kind of "video"
// request, the record of the mode in force, and the mode list with its key
// wait on the console clock. The fixture's leak check covers every Info
// that QueryMode hands out, the handle buffer and the timer event.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "efi/tovak_tables.h"
#include "fake_console_input.h"
#include "fake_firmware.h"
#include "fake_graphics.h"
#include "stub_test_support.h"
#include "uefi/console.h"
#include "uefi/framebuffer_info.h"
#include "uefi/graphics.h"
#include "uefi/video_option.h"

namespace {

using fake::GraphicsMode;
using fake::GraphicsOutput;
using fake::bitmask_mode;
using fake::mode_of;

constexpr auto RGB = PixelRedGreenBlueReserved8BitPerColor;
constexpr auto BGR = PixelBlueGreenRedReserved8BitPerColor;
constexpr auto BLT = PixelBltOnly;
constexpr EFI_PIXEL_BITMASK kMask565 = {0xf800, 0x07e0, 0x001f, 0};

// QEMU's ramfb as EDK2 offers it: 640x480, 800x600 (current), 1024x768, BGR.
std::vector<GraphicsMode> ramfb_modes()
{
	return {mode_of(640, 480, BGR, 0x7c000000), mode_of(800, 600, BGR, 0x7c000000),
		mode_of(1024, 768, BGR, 0x7c000000)};
}

std::string error_line(const std::string &text)
{
	return "EFI stub: ERROR: " + text + "\r\n";
}

// One machine of a case: a fresh firmware with the option flags as loaded.
struct Machine {
	Machine() { stub_test::reset_option_flags(); }
	~Machine() { stub_test::reset_option_flags(); }
	fake::FakeFirmware fw;
};

// As the boot sequence calls it: with the byte size of the handles that
// the size probe found.
EFI_STATUS configure(fake::FakeFirmware &fw, framebuffer_info *record)
{
	UINTN bytes = 0;
	fw.LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &bytes, nullptr);
	EFI_GUID protocol = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
	memset(record, 0, sizeof(*record));
	return configure_graphics_output(record, &protocol, bytes);
}

// The GOP calls in order, as "QueryMode mode=2".
std::vector<std::string> gop_calls(const fake::FakeFirmware &fw)
{
	std::vector<std::string> out;
	for (const fake::Call &c : fw.calls()) {
		if (c.name.compare(0, 4, "GOP.") == 0)
			out.push_back(c.name.substr(4) + " " + c.detail);
	}
	return out;
}

std::vector<uint8_t> bytes_of(const framebuffer_info &record)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
	return std::vector<uint8_t>(p, p + sizeof(record));
}

}  // namespace

TEST(GraphicsDepth, BitsPerPixelAndChannelMasks)
{
	EXPECT_EQ(bits_per_pixel(RGB, {}), 32);
	EXPECT_EQ(bits_per_pixel(BGR, kMask565), 32);
	EXPECT_EQ(bits_per_pixel(BLT, {}), 32);
	EXPECT_EQ(bits_per_pixel(static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(9), {}), 32);
	EXPECT_EQ(bits_per_pixel(PixelBitMask, kMask565), 16);
	EXPECT_EQ(bits_per_pixel(PixelBitMask, {}), 0);
	// The span from the lowest to the highest set bit, holes counted.
	EXPECT_EQ(bits_per_pixel(PixelBitMask, {0x00f00000, 0, 0x0000000f, 0}), 24);
	EXPECT_EQ(bits_per_pixel(PixelBitMask, {0, 0, 0, 0x80000000}), 1);

	const struct {
		uint32_t mask;
		uint8_t shift, width;
	} cases[] = {
		{0, 0, 0}, {0xf800, 11, 5}, {0x07e0, 5, 6}, {0x001f, 0, 5},
		{0xff000000, 24, 8}, {0x00010100, 8, 9}, {0xffffffff, 0, 32}, {0x80000000, 31, 1},
	};
	for (const auto &c : cases) {
		uint8_t shift = 0xee, width = 0xee;
		decode_channel_mask(c.mask, &shift, &width);
		EXPECT_EQ(shift, c.shift) << std::hex << c.mask;
		EXPECT_EQ(width, c.width) << std::hex << c.mask;
	}
}

TEST(GraphicsRecord, TableIsInstalledZeroedAndReleased)
{
	Machine m;
	framebuffer_info *record = create_framebuffer_info_table_branch();
	ASSERT_NE(record, nullptr);
	EXPECT_TRUE(m.fw.is_pool(record));
	EXPECT_EQ(m.fw.pool_size(record), 64u);
	EXPECT_EQ(m.fw.pool_type(record), EfiACPIReclaimMemory);
	EXPECT_EQ(m.fw.table_of(TOVAK_EFI_FRAMEBUFFER_INFO_TABLE_GUID), record);
	EXPECT_EQ(bytes_of(*record), std::vector<uint8_t>(64, 0));

	release_framebuffer_info_table(record);
	EXPECT_FALSE(m.fw.has_table(TOVAK_EFI_FRAMEBUFFER_INFO_TABLE_GUID));
	EXPECT_FALSE(m.fw.is_pool(record));
	release_framebuffer_info_table(nullptr);
	EXPECT_EQ(m.fw.console_text(), "");
	EXPECT_EQ(m.fw.verify(), "");
}

TEST(GraphicsRecord, TableFailuresLeaveNothing)
{
	for (const char *failing : {"AllocatePool", "InstallConfigurationTable"}) {
		SCOPED_TRACE(failing);
		Machine m;
		m.fw.fail(failing, EFI_OUT_OF_RESOURCES);
		EXPECT_EQ(create_framebuffer_info_table(), nullptr);
		EXPECT_FALSE(m.fw.has_table(TOVAK_EFI_FRAMEBUFFER_INFO_TABLE_GUID));
		EXPECT_EQ(m.fw.console_text(), "");
		EXPECT_EQ(m.fw.verify(), "");
	}
}

// The record of each kind of mode in force, field by field; every byte no
// field names stays 0.
TEST(GraphicsRecord, DescribesTheModeInForce)
{
	struct Fields {
		uint16_t width, height, depth, line_bytes;
		uint8_t channels[8];  // red, green, blue, reserved: bits, shift
		uint32_t base_low, base_high, capabilities;
	};
	const struct {
		const char *label;
		GraphicsMode mode;
		Fields want;
	} cases[] = {
		{"blue-green-red", mode_of(800, 600, BGR, 0x7c000000),
		 {800, 600, 32, 3200, {8, 16, 8, 8, 8, 0, 8, 24}, 0x7c000000, 0, 1}},
		{"red-green-blue with padded lines", mode_of(1024, 768, RGB, 0x40000000, 1056),
		 {1024, 768, 32, 4224, {8, 0, 8, 8, 8, 16, 8, 24}, 0x40000000, 0, 1}},
		{"5-6-5 bit mask", bitmask_mode(640, 480, kMask565, 0x50000000, 672),
		 {640, 480, 16, 1344, {5, 11, 6, 5, 5, 0, 0, 0}, 0x50000000, 0, 1}},
		// The record's depth sums the channel widths, where the mode depth
		// (24 here) is the span of all masks.
		{"bit mask with gaps", bitmask_mode(320, 200, {0x00f00000, 0x0000f000, 0x0000000f, 0}, 0x1000),
		 {320, 200, 12, 480, {4, 20, 4, 12, 4, 0, 0, 0}, 0x1000, 0, 1}},
		{"base above 4 GiB", mode_of(800, 600, BGR, 0x1234567890ull),
		 {800, 600, 32, 3200, {8, 16, 8, 8, 8, 0, 8, 24}, 0x34567890, 0x12, 3}},
		// Width, height and line length keep their low 16 bits only.
		{"lines longer than 16 bits", mode_of(0x10005, 3, RGB, 0x2000, 20000),
		 {5, 3, 32, uint16_t(80000), {8, 0, 8, 8, 8, 16, 8, 24}, 0x2000, 0, 1}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		Machine m;
		GraphicsOutput gop({c.mode}, 0);
		gop.install_on_new_handle(m.fw, true);
		framebuffer_info record;
		EXPECT_EQ(configure(m.fw, &record), EFI_SUCCESS);
		const Fields &w = c.want;
		EXPECT_EQ(record.video_type, 0x70);
		EXPECT_EQ(record.width, w.width);
		EXPECT_EQ(record.height, w.height);
		EXPECT_EQ(record.depth, w.depth);
		EXPECT_EQ(record.line_bytes, w.line_bytes);
		EXPECT_EQ(record.framebuffer_bytes, uint32_t(w.line_bytes) * w.height);
		EXPECT_EQ(std::vector<uint8_t>(&record.red_bits, &record.red_bits + 8),
			  std::vector<uint8_t>(w.channels, w.channels + 8));
		EXPECT_EQ(record.base_low, w.base_low);
		EXPECT_EQ(record.base_high, w.base_high);
		EXPECT_EQ(record.capabilities, w.capabilities);
		EXPECT_EQ(record.pages, 1);

		// The same fields on a zeroed record: nothing else may differ.
		framebuffer_info named;
		memset(&named, 0, sizeof(named));
		named.video_type = record.video_type;
		named.width = record.width;
		named.height = record.height;
		named.depth = record.depth;
		named.base_low = record.base_low;
		named.framebuffer_bytes = record.framebuffer_bytes;
		named.line_bytes = record.line_bytes;
		memcpy(&named.red_bits, &record.red_bits, 8);
		named.pages = record.pages;
		named.capabilities = record.capabilities;
		named.base_high = record.base_high;
		EXPECT_EQ(bytes_of(record), bytes_of(named)) << "bytes outside the fields were written";
		EXPECT_EQ(m.fw.console_text(), "");
		EXPECT_EQ(m.fw.verify(), "");
	}
}

// Which instance the record describes: a console-output device first,
// else the first usable one; never one whose current mode is blt-only.
TEST(GraphicsInstance, ConsoleOutputDeviceFirst)
{
	enum { kPlain, kConsole, kBltConsole, kLater };
	const GraphicsMode modes[] = {mode_of(640, 480, BGR, 0x1000), mode_of(800, 600, BGR, 0x2000),
				      mode_of(1024, 768, BLT, 0x3000), mode_of(320, 200, RGB, 0x4000)};
	const bool marked[] = {false, true, true, false};
	const struct {
		const char *label;
		std::vector<int> handles;
		EFI_STATUS status;
		uint32_t base;  // of the record
	} cases[] = {
		{"the second handle carries the marker", {kPlain, kConsole, kLater}, EFI_SUCCESS, 0x2000},
		{"no marker: the first", {kPlain, kLater}, EFI_SUCCESS, 0x1000},
		{"a blt-only console is passed over", {kBltConsole, kLater}, EFI_SUCCESS, 0x4000},
		{"only blt-only", {kBltConsole}, EFI_NOT_FOUND, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		Machine m;
		std::vector<std::unique_ptr<GraphicsOutput>> instances;
		for (int h : c.handles) {
			instances.emplace_back(new GraphicsOutput({modes[h]}, 0));
			instances.back()->install_on_new_handle(m.fw, marked[h]);
		}
		framebuffer_info record;
		EXPECT_EQ(configure(m.fw, &record), c.status);
		EXPECT_EQ(record.base_low, c.base);
		EXPECT_EQ(gop_calls(m.fw), std::vector<std::string>());
		EXPECT_EQ(m.fw.console_text(), "");
		EXPECT_EQ(m.fw.verify(), "");
	}
}

TEST(GraphicsInstance, LookupFailuresReturnTheirStatus)
{
	const struct {
		const char *label;
		const char *failing;
		EFI_STATUS injected;
		EFI_STATUS status;
		uint32_t base;
	} cases[] = {
		{"handle buffer not allocated", "AllocatePool", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 0},
		{"LocateHandle fails", "LocateHandle", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 0},
		{"the first handle's protocol fails", "HandleProtocol", EFI_UNSUPPORTED, EFI_SUCCESS, 0x2000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		Machine m;
		GraphicsOutput first({mode_of(640, 480, BGR, 0x1000)}, 0);
		GraphicsOutput second({mode_of(800, 600, BGR, 0x2000)}, 0);
		first.install_on_new_handle(m.fw);
		second.install_on_new_handle(m.fw);
		m.fw.fail(c.failing, c.injected);
		framebuffer_info record;
		memset(&record, 0, sizeof(record));
		EXPECT_EQ(configure_graphics_output(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 8), c.status);
		EXPECT_EQ(record.base_low, c.base);
		EXPECT_EQ(m.fw.console_text(), "");
		EXPECT_EQ(m.fw.verify(), "");
	}
}

// Each kind of request over one instance: the mode it leaves in force,
// the GOP calls it makes and the message it prints.
TEST(GraphicsRequest, ChoosesTheMode)
{
	const std::vector<GraphicsMode> mixed = {
		mode_of(800, 600, BGR),              // 0
		mode_of(1024, 768, BGR),             // 1 (current)
		bitmask_mode(1024, 768, kMask565),   // 2
		mode_of(1280, 1024, BLT),            // 3
		mode_of(1024, 768, RGB),             // 4
		mode_of(640, 480, RGB),              // 5
	};
	const struct {
		const char *label;
		std::vector<GraphicsMode> modes;
		uint32_t current;
		const char *video;   // after "efifb:"; nullptr: no option
		const char *failing; // a GOP call that fails once, at its nth call
		int nth;
		uint32_t in_force;
		std::vector<std::string> calls;
		std::string message;
	} cases[] = {
		{"no request", ramfb_modes(), 1, nullptr, nullptr, 0, 1, {}, ""},
		{"the current mode number", ramfb_modes(), 1, "mode=1", nullptr, 0, 1, {}, ""},
		{"another mode number", ramfb_modes(), 1, "mode=2", nullptr, 0, 2,
		 {"QueryMode mode=2", "SetMode mode=2"}, ""},
		{"a mode number not below MaxMode", ramfb_modes(), 1, "mode=3", nullptr, 0, 1, {},
		 error_line("Requested mode is invalid")},
		{"QueryMode of the number fails", ramfb_modes(), 1, "mode=0", "GOP.QueryMode", 1, 1,
		 {"QueryMode mode=0"}, error_line("Couldn't get mode information")},
		{"a blt-only mode number", mixed, 1, "mode=3", nullptr, 0, 1, {"QueryMode mode=3"},
		 error_line("Invalid PixelFormat")},
		{"SetMode fails", ramfb_modes(), 1, "mode=0", "GOP.SetMode", 1, 1,
		 {"QueryMode mode=0", "SetMode mode=0"}, error_line("Failed to set requested mode")},

		{"a listed resolution", ramfb_modes(), 1, "1024x768", nullptr, 0, 2,
		 {"QueryMode mode=0", "QueryMode mode=2", "SetMode mode=2"}, ""},
		{"the current mode matches, a lower one too", {mode_of(1024, 768, RGB), mode_of(1024, 768, BGR)}, 1,
		 "1024x768", nullptr, 0, 1, {}, ""},
		{"a format asked for", mixed, 1, "1024x768-rgb", nullptr, 0, 4,
		 {"QueryMode mode=0", "QueryMode mode=2", "QueryMode mode=3", "QueryMode mode=4", "SetMode mode=4"}, ""},
		{"a depth asked for", mixed, 1, "1024x768-16", nullptr, 0, 2,
		 {"QueryMode mode=0", "QueryMode mode=2", "SetMode mode=2"}, ""},
		{"a blt-only mode never matches", mixed, 1, "1280x1024", nullptr, 0, 1,
		 {"QueryMode mode=0", "QueryMode mode=2", "QueryMode mode=3", "QueryMode mode=4", "QueryMode mode=5"},
		 error_line("Couldn't find requested mode")},
		{"a matching mode that cannot be queried is passed over", ramfb_modes(), 1, "640x480",
		 "GOP.QueryMode", 1, 1, {"QueryMode mode=0", "QueryMode mode=2"},
		 error_line("Couldn't find requested mode")},

		{"auto: the largest area", ramfb_modes(), 1, "auto", nullptr, 0, 2,
		 {"QueryMode mode=0", "QueryMode mode=2", "SetMode mode=2"}, ""},
		{"auto: a larger area wins over a larger depth",
		 {mode_of(800, 600, BGR), bitmask_mode(1024, 768, kMask565)}, 0, "auto", nullptr, 0, 1,
		 {"QueryMode mode=1", "SetMode mode=1"}, ""},
		{"auto: a larger depth wins on equal area",
		 {bitmask_mode(1024, 768, kMask565), mode_of(1024, 768, BGR), mode_of(640, 480, BGR)}, 0, "auto",
		 nullptr, 0, 1, {"QueryMode mode=1", "QueryMode mode=2", "SetMode mode=1"}, ""},
		{"auto: on a full tie the lower number",
		 {mode_of(640, 480, BGR), mode_of(1024, 768, BGR), mode_of(1024, 768, RGB)}, 0, "auto", nullptr, 0, 1,
		 {"QueryMode mode=1", "QueryMode mode=2", "SetMode mode=1"}, ""},
		{"auto: on a full tie the current mode",
		 {mode_of(1024, 768, BGR), mode_of(640, 480, BGR), mode_of(1024, 768, RGB)}, 2, "auto", nullptr, 0, 2,
		 {"QueryMode mode=0", "QueryMode mode=1"}, ""},
		{"auto: blt-only and unqueryable modes are passed over",
		 {mode_of(2048, 2048, BLT), mode_of(1600, 1200, BGR), mode_of(640, 480, BGR)}, 2, "auto",
		 "GOP.QueryMode", 2, 2, {"QueryMode mode=0", "QueryMode mode=1"}, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		Machine m;
		GraphicsOutput gop(c.modes, c.current);
		gop.install_on_new_handle(m.fw);
		if (c.video)
			parse_video_option(c.video);
		if (c.failing)
			m.fw.fail(c.failing, EFI_DEVICE_ERROR, c.nth);
		framebuffer_info record;
		EXPECT_EQ(configure(m.fw, &record), EFI_SUCCESS);
		EXPECT_EQ(gop.current(), c.in_force);
		EXPECT_EQ(record.width, uint16_t(c.modes[c.in_force].width));
		EXPECT_EQ(record.height, uint16_t(c.modes[c.in_force].height));
		EXPECT_EQ(gop_calls(m.fw), c.calls);
		EXPECT_EQ(m.fw.console_text(), c.message);
		EXPECT_EQ(m.fw.verify(), "");
	}
}

// The list: one line per mode that answers QueryMode, without a level
// marker (so at every threshold), then the key wait.
TEST(GraphicsList, ShowsEveryModeThatAnswers)
{
	const std::vector<GraphicsMode> modes = {
		mode_of(640, 480, RGB),
		mode_of(800, 600, BGR),                        // current
		bitmask_mode(1024, 768, kMask565),
		bitmask_mode(320, 200, {0, 0, 0, 0}),
		mode_of(1280, 1024, BLT),
		mode_of(2, 2, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(7)),
		mode_of(4, 4, RGB),                            // QueryMode fails: no line
		mode_of(1000, 1, RGB),
	};
	const std::string expected =
		"Available graphics modes are 0-7\r\n"
		"  * = current mode\r\n  - = unusable mode\r\n"
		"Mode   0   : Resolution 640x480-rgb\r\n"
		"Mode   1 * : Resolution 800x600-bgr\r\n"
		"Mode   2   : Resolution 1024x768-16\r\n"
		"Mode   3   : Resolution 320x200-\r\n"
		"Mode   4  -: Resolution 1280x1024-blt\r\n"
		"Mode   5  -: Resolution 2x2-xxx\r\n"
		"Mode   7   : Resolution 1000x1-rgb\r\n"
		"\r\nPress any key to continue (or wait 10 seconds)\r\n";
	for (int32_t threshold : {LOG_THRESHOLD_DEFAULT, LOG_THRESHOLD_QUIET}) {
		SCOPED_TRACE(threshold);
		Machine m;
		fake::ConsoleClock clock(m.fw);
		log_threshold = threshold;
		GraphicsOutput gop(modes, 1);
		gop.install_on_new_handle(m.fw);
		parse_video_option("list");
		m.fw.fail("GOP.QueryMode", EFI_DEVICE_ERROR, 7);
		framebuffer_info record;
		EXPECT_EQ(configure(m.fw, &record), EFI_SUCCESS);
		EXPECT_EQ(m.fw.console_text(), expected);
		EXPECT_EQ(gop.current(), 1u);
		EXPECT_EQ(record.width, 800);
		EXPECT_EQ(m.fw.call_count("GOP.SetMode"), 0);
		EXPECT_EQ(m.fw.verify(), "");
	}
}

// How the list's wait ends, on the console clock: at a key, after ten
// seconds, or, when the key cannot be read, with its error and a ten
// second Stall.
TEST(GraphicsList, WaitsForAKeyOrTenSeconds)
{
	const std::string wait_error = error_line("Unable to read key, continuing in 10 seconds");
	const struct {
		const char *label;
		int64_t key_at;        // microseconds, -1: no key
		bool without_con_in;
		const char *failing;   // a firmware call that fails once
		uint64_t ends_at;      // the clock when configure returns
		uint64_t stalled;
		std::string message;
	} cases[] = {
		{"a key after three seconds", 3000000, false, nullptr, 3000000, 0, ""},
		{"a key already waiting", 0, false, nullptr, 0, 0, ""},
		{"no key", -1, false, nullptr, 10000000, 0, ""},
		{"a key just too late", 10000001, false, nullptr, 10000000, 0, ""},
		{"no ConIn", -1, true, nullptr, 10000000, 10000000, wait_error},
		{"no timer event", 1000, false, "CreateEvent", 10000000, 10000000, wait_error},
		{"the key cannot be read", 1000000, false, "ConIn.ReadKeyStroke", 11000000, 10000000, wait_error},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		Machine m;
		fake::ConsoleClock clock(m.fw);
		if (c.key_at >= 0)
			clock.key_at(uint64_t(c.key_at), EFI_INPUT_KEY{0, u'x'});
		if (c.without_con_in)
			m.fw.remove_con_in();
		if (c.failing)
			m.fw.fail(c.failing, EFI_DEVICE_ERROR);
		GraphicsOutput gop(ramfb_modes(), 1);
		gop.install_on_new_handle(m.fw);
		parse_video_option("list");
		framebuffer_info record;
		EXPECT_EQ(configure(m.fw, &record), EFI_SUCCESS);
		EXPECT_EQ(clock.now(), c.ends_at);
		EXPECT_EQ(m.fw.stalled_microseconds(), c.stalled);
		std::string text = m.fw.console_text();
		std::string tail = "(or wait 10 seconds)\r\n";
		size_t at = text.find(tail);
		ASSERT_NE(at, std::string::npos);
		EXPECT_EQ(text.substr(at + tail.size()), c.message);
		EXPECT_EQ(record.width, 800);
		EXPECT_EQ(m.fw.verify(), "");  // the timer was closed on every path
	}
}

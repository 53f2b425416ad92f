// The initial RAM disk against the fake firmware: the LoadFile2 provider
// on the vendor media path before the "initrd=" files, the measurement of
// what the provider delivers, the published location table, "noinitrd",
// and every failure with its messages and what goes back.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "fake_file_system.h"
#include "fake_firmware.h"
#include "fake_load_file2.h"
#include "fake_measurement.h"
#include "stub_test_support.h"
#include "uefi/boot_options.h"
#include "uefi/initrd.h"
#include "uefi/load_files.h"
#include "uefi/measure.h"
#include "uefi/memory_services.h"

namespace {

using fake::FakeFirmware;
using fake::FakeLoadFile2;
using fake::FakeVolume;

using fake::shown;

// Multiplying by 13 alone would repeat every 256 bytes, because only the low eight bits are kept.
// The i >> 9 term adds one more for each 512 bytes, so byte 0 is seed and byte 512 is seed + 1. A
// block copied to the wrong offset therefore shows up in the comparison, and different seeds tell
// the provider's data from the two files.
std::vector<uint8_t> pattern(size_t count, uint8_t seed)
{
	std::vector<uint8_t> out(count);
	for (size_t i = 0; i < count; ++i)
		out[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
	return out;
}

const std::string kFromProvider = "Loaded initrd from TOVAK_EFI_INITRD_MEDIA_GUID device path\n";
const std::string kMeasured = "Measured initrd data into PCR 9\n";
const std::string kFromFiles = "Loaded initrd from command line option\n";

// The firmware, the image's volume with two files, a TPM, and a provider
// that is installed when a case wants one.
struct Machine : stub_test::StubGlobals {
	Machine()
	{
		// The cache is a global that outlives a Machine. It is emptied here and again in the
		// destructor, so a protocol pointer found in one test's firmware never reaches the next
		// test.
		device_path_from_text_cache = nullptr;
		image_volume.as_image_volume();
		image_volume.add(u"a.img", pattern(3000, 1));
		image_volume.add(u"b.img", pattern(2000, 2));
		fw.install(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol);
		provider.data = pattern(9000, 3);
		// The limit is an inclusive last address, 4 MiB and one byte below the end of the arena.
		// The arena has room above it, so an allocation that ignored the limit could land there
		// and fail the address check in Routes.
		hard_limit = fw.arena_end() - 0x400001;
	}
	~Machine() { device_path_from_text_cache = nullptr; }

	// Without an image the loader gets a null pointer, although the load options are still set on
	// the fake image. The first limit is 0xffffffff, above hard_limit, so hard_limit is the one
	// that binds.
	EFI_STATUS acquire(const std::u16string &line, bool with_image = true)
	{
		fw.set_load_options(line);
		return acquire_initrd(with_image ? &fw.loaded_image() : nullptr, 0xffffffff, hard_limit, &table);
	}

	// A published disk: the table, its record and its pages stay for the kernel.
	const initrd_location_table *published()
	{
		// Returns null when no table is installed. Call it before verify(), because only what is
		// marked here as left for the kernel is excused from the leak check.
		const auto *t = static_cast<const initrd_location_table *>(fw.table_of(TOVAK_EFI_INITRD_MEDIA_GUID));
		if (t) {
			fw.left_for_kernel(t);
			// A provider may load 0 bytes and still leave its pages allocated behind the table.
			// The size alone cannot decide, so for an empty disk the base is marked only if it
			// really is an allocated page.
			if (t->initrd_size || fw.page_allocated(t->initrd_base))
				fw.left_for_kernel(t->initrd_base);
		}
		return t;
	}

	FakeFirmware fw;
	FakeVolume image_volume;
	FakeLoadFile2 provider;
	fake::Tcg2 tcg2;
	uint32_t hard_limit;
	// Starts as null so that the cases without a disk, and the failing ones, can show that the
	// output was left alone.
	initrd_location_table *table = nullptr;
};

TEST(Initrd, MediaDevicePathByteForByte)
{
	// The bytes are spelled out here instead of being built from the header's definitions, so a
	// change of packing or field order there cannot alter both sides of the comparison.
	const uint8_t expected[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
				      0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
	EXPECT_EQ(std::vector<uint8_t>(initrd_media_device_path, initrd_media_device_path + 24),
		  std::vector<uint8_t>(expected, expected + 24));
}

// Which route gives the disk, what the table says and what is measured.
TEST(Initrd, Routes)
{
	enum Source { kNothing, kProvider, kFiles };
	const struct {
		const char *name;
		bool provider;
		bool noinitrd;
		bool with_image;
		std::u16string line;
		int loaded_size;  // what the loading call reports (-1: what it wrote)
		Source source;
		uint32_t size;
		// True only for a provider's disk of at least one byte. Disks from files are not measured,
		// and neither is an empty one.
		bool measured;
		std::string messages;
	} cases[] = {
		{"the provider", true, false, true, u"console=ttyAMA0", -1, kProvider, 9000, true,
		 shown({kFromProvider, kMeasured})},
		{"the provider wins over initrd=", true, false, true, u"initrd=a.img", -1, kProvider, 9000, true,
		 shown({kFromProvider, kMeasured})},
		{"initrd= files without a provider, unmeasured", false, false, true, u"initrd=a.img initrd=b.img", -1,
		 kFiles, 5000, false, shown({kFromFiles})},
		{"nothing at all: silent", false, false, true, u"console=ttyAMA0", -1, kNothing, 0, false, ""},
		{"no provider and no loaded image", false, false, false, u"initrd=a.img", -1, kNothing, 0, false, ""},
		{"noinitrd with a provider and initrd=", true, true, true, u"initrd=a.img", -1, kNothing, 0, false, ""},
		{"noinitrd with files only", false, true, true, u"initrd=a.img", -1, kNothing, 0, false, ""},
		{"the provider reports fewer bytes", true, false, true, u"", 100, kProvider, 100, true,
		 shown({kFromProvider, kMeasured})},
		{"the provider loads 0 bytes: installed, not measured", true, false, true, u"", 0, kProvider, 0,
		 false, shown({kFromProvider})},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Machine m;
		if (c.provider)
			m.provider.install_for_initrd();
		// Zero is a real answer of the loading call, so -1 marks "not set" and the test is for >=
		// 0. A plain truth test would turn the 0-byte case into an ordinary 9000-byte load.
		if (c.loaded_size >= 0) {
			m.provider.loaded_size_set = true;
			m.provider.loaded_size = static_cast<UINTN>(c.loaded_size);
		}
		// The flag is set directly, since the load options of these cases do not contain the word.
		// Parsing it is not part of this test.
		noinitrd_flag = c.noinitrd;

		EXPECT_EQ(m.acquire(c.line, c.with_image), EFI_SUCCESS);
		EXPECT_EQ(m.fw.console_text(), c.messages);
		const initrd_location_table *t = m.published();
		// Having no disk is a success, not an error: the status was checked above, and here
		// neither the configuration table nor the output pointer may exist. The provider and the
		// volume must be untouched even where they were ready to deliver.
		if (c.source == kNothing) {
			EXPECT_EQ(t, nullptr);
			EXPECT_EQ(m.table, nullptr);
			EXPECT_TRUE(m.provider.calls.empty());
			EXPECT_TRUE(m.image_volume.opened().empty());
			if (c.noinitrd) {
				EXPECT_TRUE(m.fw.calls().empty()) << "noinitrd asks the firmware nothing";
			}
		} else {
			ASSERT_NE(t, nullptr);
			EXPECT_EQ(m.table, t);
			EXPECT_TRUE(m.fw.is_pool(t));
			EXPECT_EQ(m.fw.pool_type(t), EfiLoaderData);
			EXPECT_EQ(t->initrd_size, c.size);
			EXPECT_EQ(t->initrd_base % EFI_PAGE_SIZE, 0u);
			EXPECT_EQ(m.fw.page_type(t->initrd_base), EfiLoaderData);
			// The last byte of the last page must stay within the limit, not just the last byte of
			// the disk. For the two files, 5000 bytes take two pages, so the check is base + 8191
			// <= hard_limit.
			EXPECT_LE(t->initrd_base + stub_pages_for_bytes(c.size) * EFI_PAGE_SIZE - 1, m.hard_limit);
			const std::vector<uint8_t> expected =
				c.source == kProvider
					? pattern(9000, 3)
					: fake::concat({pattern(3000, 1), pattern(2000, 2)});
			// Only the reported part is compared. When the provider reports 100 of its 9000 bytes,
			// the table says 100 and the first 100 bytes of the pattern must be there.
			EXPECT_EQ(FakeFirmware::bytes_at(t->initrd_base, c.size),
				  std::vector<uint8_t>(expected.begin(), expected.begin() + c.size));
		}
		if (c.source == kProvider) {
			// Sized, then loaded into pages of the reported size, on the
			// path that the provider's own path did not cover.
			ASSERT_EQ(m.provider.calls.size(), 2u);
			for (const auto &call : m.provider.calls) {
				EXPECT_EQ(call.remaining_path, fake::end_node());
				EXPECT_EQ(call.boot_policy, 0);
			}
			EXPECT_FALSE(m.provider.calls[0].with_buffer);
			EXPECT_EQ(m.provider.calls[0].buffer_size, 0u);
			EXPECT_TRUE(m.provider.calls[1].with_buffer);
			// The loading call is offered the 9000 bytes that the sizing call asked for, not the
			// 12288 bytes of the three pages behind them. This holds as well in the cases that
			// then report 100 or 0 bytes.
			EXPECT_EQ(m.provider.calls[1].buffer_size, 9000u);
			EXPECT_TRUE(m.image_volume.opened().empty()) << "initrd= is not loaded beside a provider";
		}
		if (c.measured) {
			ASSERT_EQ(m.tcg2.extends.size(), 1u);
			EXPECT_EQ(m.tcg2.extends[0].address, t->initrd_base);
			EXPECT_EQ(m.tcg2.extends[0].length, c.size);
			uint32_t tag;
			// Offset 18 is not a multiple of four, so the tag is copied out rather than read
			// through a uint32_t pointer.
			std::memcpy(&tag, m.tcg2.extends[0].event.data() + 18, sizeof(tag));
			EXPECT_EQ(tag, INITRD_EVENT_TAG);
		} else {
			// Each Machine has a TPM installed, so an empty list means that the code chose not to
			// measure, not that it had nothing to measure with.
			EXPECT_TRUE(m.tcg2.extends.empty());
		}
		EXPECT_EQ(m.fw.verify(), "");
	}
}

// Every failure: the messages in order, the status, and what goes back.
TEST(Initrd, FailuresPrintAndGiveBack)
{
	const std::string load_error = "ERROR: Failed to load initrd: 0x80000001\n";
	enum Provider { kNone, kPresent };
	const struct {
		const char *name;
		Provider provider;
		// EFI_BUFFER_TOO_SMALL is the one answer here that leads on to the loading call. The
		// others, success and not found included, end as EFI_LOAD_ERROR, because a provider that
		// exists but gives no size is a broken provider rather than an absent one.
		EFI_STATUS sizing;  // the sizing call's answer
		EFI_STATUS loading;
		int loaded_size;    // -1: what it wrote
		// Many provider failures also name a.img, which is on the volume. A wrong fall-back would
		// thus be visible as a success with 3000 bytes and the message about the command line
		// option.
		std::u16string line;
		std::vector<stub_test::Injection> injections;
		EFI_STATUS expected;
		bool installed;
		uint32_t size;
		std::string messages;
		// The provider's 9000 bytes take three pages, and all three go back even if only 100 bytes
		// were reported. With two files, "pages=1" is the 3000-byte buffer replaced when the total
		// grew to 5000, and "pages=2" is its successor, freed when the install fails.
		std::vector<std::string> freed;  // FreePages details
	} cases[] = {
		{"sizing answers success", kPresent, EFI_SUCCESS, EFI_SUCCESS, -1, u"initrd=a.img", {}, EFI_LOAD_ERROR,
		 false, 0, shown({load_error}), {}},
		{"sizing answers not found: no fall-back", kPresent, EFI_NOT_FOUND, EFI_SUCCESS, -1, u"initrd=a.img",
		 {}, EFI_LOAD_ERROR, false, 0, shown({load_error}), {}},
		{"sizing answers a device error", kPresent, EFI_DEVICE_ERROR, EFI_SUCCESS, -1, u"initrd=a.img", {},
		 EFI_LOAD_ERROR, false, 0, shown({load_error}), {}},
		{"LocateDevicePath fails otherwise", kPresent, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, -1, u"initrd=a.img",
		 {{"LocateDevicePath", EFI_DEVICE_ERROR, 1, 1}}, EFI_DEVICE_ERROR, false, 0,
		 shown({"ERROR: Failed to load initrd: 0x80000007\n"}), {}},
		{"HandleProtocol not found: the files", kPresent, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, -1,
		 u"initrd=a.img", {{"HandleProtocol", EFI_NOT_FOUND, 1, 1}}, EFI_SUCCESS, true, 3000,
		 shown({kFromFiles}), {}},
		{"HandleProtocol fails otherwise", kPresent, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, -1, u"initrd=a.img",
		 {{"HandleProtocol", EFI_UNSUPPORTED, 1, 1}}, EFI_UNSUPPORTED, false, 0,
		 shown({"ERROR: Failed to load initrd: 0x80000003\n"}), {}},
		{"pages not found: the files", kPresent, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, -1, u"initrd=a.img",
		 {{"AllocatePages", EFI_NOT_FOUND, 1, 1}}, EFI_SUCCESS, true, 3000, shown({kFromFiles}), {}},
		{"pages out of resources", kPresent, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, -1, u"initrd=a.img",
		 {{"AllocatePages", EFI_OUT_OF_RESOURCES, 1, 1}}, EFI_OUT_OF_RESOURCES, false, 0,
		 shown({"ERROR: Failed to load initrd: 0x80000009\n"}), {}},
		{"loading call fails", kPresent, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, -1, u"", {}, EFI_LOAD_ERROR,
		 false, 0, shown({load_error}), {"pages=3"}},
		{"loading call reports more than the pages hold", kPresent, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 9001,
		 u"", {}, EFI_LOAD_ERROR, false, 0, shown({load_error}), {"pages=3"}},
		{"record pool", kPresent, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, -1, u"",
		 {{"AllocatePool", EFI_OUT_OF_RESOURCES, 2, 1}}, EFI_OUT_OF_RESOURCES, false, 0,
		 shown({kFromProvider, kMeasured, "ERROR: Failed to load initrd: 0x80000009\n"}), {"pages=3"}},
		{"install: the record, then the pages of their allocated size", kPresent, EFI_BUFFER_TOO_SMALL,
		 EFI_SUCCESS, 100, u"", {{"InstallConfigurationTable", EFI_OUT_OF_RESOURCES, 1, 1}},
		 EFI_OUT_OF_RESOURCES, false, 0,
		 shown({kFromProvider, kMeasured, "ERROR: Failed to load initrd: 0x80000009\n"}), {"pages=3"}},
		{"install of the files' table", kNone, 0, 0, -1, u"initrd=a.img initrd=b.img",
		 {{"InstallConfigurationTable", EFI_OUT_OF_RESOURCES, 1, 1}}, EFI_OUT_OF_RESOURCES, false, 0,
		 shown({kFromFiles, "ERROR: Failed to load initrd: 0x80000009\n"}), {"pages=1", "pages=2"}},
		{"a missing file", kNone, 0, 0, -1, u"initrd=a.img initrd=missing.img", {}, EFI_NOT_FOUND, false, 0,
		 shown({"ERROR: Failed to open file: missing.img\n", "ERROR: Failed to load initrd: 0x8000000e\n"}),
		 {"pages=1"}},
		{"a loader failure otherwise", kNone, 0, 0, -1, u"initrd=a.img", {{"File.Read", EFI_DEVICE_ERROR, 1, 1}},
		 EFI_DEVICE_ERROR, false, 0,
		 shown({"ERROR: Failed to read file\n", "ERROR: Failed to load initrd: 0x80000007\n"}), {"pages=1"}},
		{"a measurement failure changes nothing", kPresent, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, -1, u"",
		 {{"Tcg2.HashLogExtendEvent", EFI_DEVICE_ERROR, 1, 1}}, EFI_SUCCESS, true, 9000,
		 shown({kFromProvider, "WARNING: Failed to measure data for event 0: 0x80000007\n"}), {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Machine m;
		if (c.provider == kPresent) {
			m.provider.install_for_initrd();
			m.provider.sizing_answer = c.sizing;
			m.provider.loading_answer = c.loading;
			if (c.loaded_size >= 0) {
				m.provider.loaded_size_set = true;
				m.provider.loaded_size = static_cast<UINTN>(c.loaded_size);
			}
		}
		stub_test::inject(m.fw, c.injections);

		EXPECT_EQ(m.acquire(c.line), c.expected);
		EXPECT_EQ(m.fw.console_text(), c.messages);
		const initrd_location_table *t = m.published();
		if (c.installed) {
			ASSERT_NE(t, nullptr);
			EXPECT_EQ(t->initrd_size, c.size);
		} else {
			EXPECT_EQ(t, nullptr);
			// A failure after the disk was loaded must not hand out a pointer to the record, since
			// the record has been freed by then.
			EXPECT_EQ(m.table, nullptr);
		}
		std::vector<std::string> freed;
		for (const std::string &d : m.fw.call_details("FreePages"))
			freed.push_back(d.substr(d.find("pages=")));
		EXPECT_EQ(freed, c.freed);
		EXPECT_EQ(m.fw.verify(), "");
	}
}

// An image loaded from a device without a file system: the loader's
// message, and no failure of this call.
TEST(Initrd, ImageWithoutFileSystem)
{
	Machine m;
	// The new handle carries no protocols, so the loader finds no file system and returns
	// EFI_UNSUPPORTED, as its own tests show. Here that status counts as "no disk" and becomes
	// success, whereas the same status from HandleProtocol on the provider's handle is passed on
	// as an error.
	m.fw.loaded_image().DeviceHandle = m.fw.new_handle();
	EXPECT_EQ(m.acquire(u"initrd=a.img"), EFI_SUCCESS);
	EXPECT_EQ(m.fw.console_text(), shown({"ERROR: Failed to handle fs_proto\n"}));
	EXPECT_EQ(m.published(), nullptr);
	EXPECT_EQ(m.fw.verify(), "");
}

}  // namespace

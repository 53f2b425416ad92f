// The whole firmware path from the PE/COFF entry point to the hand-over,
// against the fake firmware: the order of the steps, the messages, what a
// failure at any step returns and gives back, and the rules of the boot
// sequence (graphics, runtime properties, the initial RAM disk's limit, the
// memory reservation table).
//
// The firmware services are doubles here that log themselves among
// the firmware calls; the hand-over double (stub_test_support) jumps back
// to the test.

#include <gtest/gtest.h>

#include <libfdt.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "fake_cpu_registers.h"
#include "fake_firmware.h"
#include "stub_test_support.h"
#include "uefi/boot_options.h"
#include "uefi/boot_sequence.h"
#include "uefi/console.h"
#include "uefi/cpu_state.h"
#include "uefi/entry.h"
#include "uefi/exit_boot.h"
#include "uefi/firmware.h"
#include "uefi/graphics.h"
#include "uefi/initrd.h"
#include "uefi/load_files.h"
#include "uefi/measurement_log.h"
#include "uefi/memory_services.h"
#include "uefi/pci_dma.h"
#include "uefi/seed.h"

struct framebuffer_info {
	uint8_t bytes[64];
};

namespace {

using fake::FakeFirmware;
using namespace stub_test;

std::string hex(uint64_t value)
{
	char text[24];
	snprintf(text, sizeof(text), "%#llx", static_cast<unsigned long long>(value));
	return text;
}

// The graphics double: a record when asked for, a chosen answer from the
// configuration, and the records it was asked to release.
struct Graphics {
	bool give_record = true;
	EFI_STATUS configure_answer = EFI_SUCCESS;
	framebuffer_info record = {};
	std::vector<const framebuffer_info *> released;
};
Graphics graphics;

std::function<void()> seed_hook;

}  // namespace

extern "C" {

framebuffer_info *create_framebuffer_info_table(void)
{
	log_call("create_framebuffer_info_table");
	return graphics.give_record ? &graphics.record : nullptr;
}

EFI_STATUS configure_graphics_output(framebuffer_info *record, const EFI_GUID *protocol, uint32_t handle_bytes)
{
	EXPECT_EQ(record, &graphics.record);
	EXPECT_TRUE(*protocol == EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
	log_call("configure_graphics_output", "bytes=" + std::to_string(handle_bytes));
	return graphics.configure_answer;
}

void release_framebuffer_info_table(framebuffer_info *record)
{
	log_call("release_framebuffer_info_table", record ? "record" : "NULL");
	graphics.released.push_back(record);
}

void install_measurement_log_table(void)
{
	log_call("install_measurement_log_table");
}

EFI_STATUS acquire_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t preferred_limit, uint32_t hard_limit,
			  initrd_location_table **out)
{
	EXPECT_EQ(image, &FakeFirmware::current()->loaded_image());
	EXPECT_EQ(out, nullptr);
	log_call("acquire_initrd", "preferred=" + hex(preferred_limit) + " hard=" + hex(hard_limit));
	return EFI_DEVICE_ERROR;  // not looked at
}

EFI_STATUS install_entropy_seed_table(void)
{
	log_call("install_entropy_seed_table");
	if (seed_hook)
		seed_hook();
	return EFI_OUT_OF_RESOURCES;  // not looked at
}

EFI_STATUS load_files_from_command_line(EFI_LOADED_IMAGE_PROTOCOL *, const CHAR16 *, uint32_t, uint32_t,
					uint32_t, uint32_t *address, uint32_t *size)
{
	*address = 0;
	*size = 0;
	return EFI_NOT_READY;
}

void quiesce_pci_dma(void)
{
}

}

namespace {

// The stub's globals as the image loads them, with this test's doubles.
class StubState : public StubGlobals {
public:
	StubState() { reset_doubles(); }
	~StubState() { reset_doubles(); }

private:
	static void reset_doubles()
	{
		graphics = Graphics();
		seed_hook = nullptr;
	}
};

EFI_STATUS boot(FakeFirmware &fw)
{
	return run_to_handover([&] { return uefi_image_entry(fw.image_handle(), fw.table()); });
}

EFI_STATUS run_sequence(FakeFirmware &fw, uint32_t kernel_destination, const char *line)
{
	return run_to_handover(
		[&] { return run_boot_sequence(fw.image_handle(), &fw.loaded_image(), kernel_destination, line); });
}

using fake::shown;

const char kSummary[] = "ERROR: Failed to update FDT and exit boot services\n";

// The tables a failed boot leaves installed, with their memory, for a
// later boot stage: the processor state and the memory reservation.
void keep_tables_left_installed(FakeFirmware &fw)
{
	for (const EFI_GUID &guid : {TOVAK_EFI_BOOT_CPU_STATE_TABLE_GUID, TOVAK_EFI_MEMORY_RESERVATION_TABLE_GUID}) {
		if (void *table = fw.table_of(guid))
			fw.left_for_kernel(table);
	}
}

// After a hand-over: everything taken stays with the kernel.
void keep_everything(FakeFirmware &fw)
{
	for (const void *pool : fw.pools())
		fw.left_for_kernel(pool);
	fw.left_for_kernel(handover.devicetree);
	fw.left_for_kernel(handover.kernel_destination);
}

// The calls of the given names, in order, with their details when asked.
std::vector<std::string> calls_among(const FakeFirmware &fw, std::initializer_list<const char *> names,
				     bool with_detail = true)
{
	std::vector<std::string> out;
	for (const fake::Call &call : fw.calls()) {
		for (const char *n : names) {
			if (call.name == n)
				out.push_back(call.detail.empty() || !with_detail ? call.name : call.name + " " + call.detail);
		}
	}
	return out;
}

// --- the whole road

TEST(UefiImageEntry, BootsToTheHandOver)
{
	FakeFirmware fw;
	StubState state;
	fw.set_load_options(u"console=ttyAMA0 root=/dev/vda");
	ASSERT_EQ(boot(fw), kHandedOver);

	EXPECT_EQ(system_table, fw.table());
	EXPECT_EQ(fw.console_text(),
		  shown({"Booting Tovak Kernel...\n", "Entering in SVC mode with MMU enabled\n", "Generating empty DTB\n",
			 "Exiting boot services...\n"}));

	// r0: inside the reserved region, 0x8000 above a 2 MiB boundary.
	EXPECT_EQ(handover.kernel_destination % 0x200000, 0x8000u);
	EXPECT_TRUE(fw.page_allocated(handover.kernel_destination - 0x5000));
	EXPECT_TRUE(fw.page_allocated(handover.kernel_destination + 0x1ffb000 - 1));
	// r1 and r2: the packed tree with the command line.
	const void *fdt = handover.devicetree;
	ASSERT_EQ(fdt_check_header(fdt), 0);
	EXPECT_EQ(handover.devicetree_bytes, fdt_totalsize(fdt));
	EXPECT_STREQ(static_cast<const char *>(chosen_property(fdt, "bootargs")), "console=ttyAMA0 root=/dev/vda");

	// The steps in their order.
	std::vector<std::string> expected = {
		"LocateHandle",
		"install_measurement_log_table",
		"acquire_initrd",
		"install_entropy_seed_table",
		"ExitBootServices",
		"SetVirtualAddressMap",
	};
	EXPECT_EQ(calls_among(fw, {"LocateHandle", "install_measurement_log_table", "acquire_initrd",
				   "install_entropy_seed_table", "ExitBootServices", "SetVirtualAddressMap"},
			      false),
		  expected);

	// The memory reservation record, left for the kernel: 16 zero bytes.
	const uint8_t *entry = static_cast<const uint8_t *>(fw.table_of(TOVAK_EFI_MEMORY_RESERVATION_TABLE_GUID));
	ASSERT_NE(entry, nullptr);
	EXPECT_EQ(fw.pool_size(entry), 16u);
	EXPECT_EQ(fw.pool_type(entry), EfiLoaderData);
	EXPECT_EQ(std::vector<uint8_t>(entry, entry + 16), std::vector<uint8_t>(16, 0));

	keep_everything(fw);
	EXPECT_EQ(fw.verify(), "");
}

TEST(UefiImageEntry, WrongSignatureIsRefusedSilently)
{
	FakeFirmware fw;
	StubState state;
	fw.table()->Hdr.Signature ^= 1ull << 40;
	EXPECT_EQ(boot(fw), EFI_INVALID_PARAMETER);
	EXPECT_EQ(system_table, fw.table());
	EXPECT_TRUE(fw.calls().empty());
	EXPECT_EQ(fw.console_text(), "");
	EXPECT_EQ(fw.verify(), "");
}

// "quiet" is applied before anything is announced; empty load options
// boot with an empty line and no "bootargs".
TEST(UefiImageEntry, OptionsApplyBeforeTheAnnouncement)
{
	const struct {
		const char *name;
		std::u16string options;
		bool with_nul;
		std::string messages;
	} cases[] = {
		{"quiet", u"quiet root=/dev/vda", true, ""},
		{"empty with NUL", u"", true,
		 shown({"Booting Tovak Kernel...\n", "Entering in SVC mode with MMU enabled\n", "Generating empty DTB\n",
			"Exiting boot services...\n"})},
		{"no options at all", u"", false,
		 shown({"Booting Tovak Kernel...\n", "Entering in SVC mode with MMU enabled\n", "Generating empty DTB\n",
			"Exiting boot services...\n"})},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FakeFirmware fw;
		StubState state;
		fw.set_load_options(c.options, c.with_nul);
		ASSERT_EQ(boot(fw), kHandedOver);
		EXPECT_EQ(fw.console_text(), c.messages);
		const void *fdt = handover.devicetree;
		bool has_bootargs = chosen_property(fdt, "bootargs") != nullptr;
		EXPECT_EQ(has_bootargs, !c.options.empty());
		keep_everything(fw);
		EXPECT_EQ(fw.verify(), "");
	}
}

// --- failures

TEST(UefiImageEntry, FailuresReturnTheirStatusAndGiveBack)
{
	const struct {
		const char *name;
		std::vector<Injection> injections;
		bool without_lpae;
		EFI_STATUS expected;
		std::string messages;
	} cases[] = {
		{"loaded image", {{"HandleProtocol", EFI_UNSUPPORTED, 1, 1}}, false, EFI_UNSUPPORTED,
		 shown({"ERROR: Failed to get loaded image protocol\n"})},
		{"command line", {{"AllocatePool", EFI_OUT_OF_RESOURCES, 1, 1}}, false, EFI_OUT_OF_RESOURCES,
		 shown({"ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n"})},
		{"option parser", {{"AllocatePool", EFI_OUT_OF_RESOURCES, 2, 1}}, false, EFI_OUT_OF_RESOURCES,
		 shown({"ERROR: Failed to parse options\n"})},
		{"kernel region", {{"AllocatePages", EFI_OUT_OF_RESOURCES, 1, -1}}, false, EFI_NOT_FOUND,
		 shown({"Booting Tovak Kernel...\n", "ERROR: Unable to allocate memory for uncompressed kernel.\n",
			"ERROR: Failed to relocate kernel\n"})},
		{"processor without LPAE", {}, true, EFI_UNSUPPORTED,
		 shown({"Booting Tovak Kernel...\n", "Entering in SVC mode with MMU enabled\n",
			"ERROR: This LPAE kernel is not supported by your CPU\n"})},
		{"devicetree buffer", {{"AllocatePages", EFI_OUT_OF_RESOURCES, 2, 1}}, false, EFI_LOAD_ERROR,
		 shown({"Booting Tovak Kernel...\n", "Entering in SVC mode with MMU enabled\n", "Generating empty DTB\n",
			"Exiting boot services...\n", "ERROR: Unable to allocate memory for new device tree.\n",
			kSummary})},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FakeFirmware fw;
		StubState state;
		fw.set_load_options(u"root=/dev/vda");
		if (c.without_lpae)
			fake::cpu.id_mmfr0 = 0x3;
		inject(fw, c.injections);

		EXPECT_EQ(boot(fw), c.expected);
		EXPECT_EQ(handover.calls, 0);
		EXPECT_EQ(fw.console_text(), c.messages);
		// The kernel region and the command line are given back.
		keep_tables_left_installed(fw);
		EXPECT_EQ(fw.verify(), "");
	}
}

// Every allocation of the road fails once, in turn: the boot either still
// reaches the kernel (the steps that may fail) or returns a failure with
// an error message, everything given back but the tables that stay.
TEST(UefiImageEntry, AnAllocationFailureAtEachStep)
{
	for (const char *service : {"AllocatePool", "AllocatePages"}) {
		for (int nth = 1;; ++nth) {
			SCOPED_TRACE(std::string(service) + " #" + std::to_string(nth));
			FakeFirmware fw;
			StubState state;
			fw.set_load_options(u"root=/dev/vda");
			fw.fail(service, EFI_OUT_OF_RESOURCES, nth, 1);
			EFI_STATUS status = boot(fw);
			if (fw.call_count(service) < nth) {
				// Past the last allocation: the boot went through untouched.
				EXPECT_EQ(status, kHandedOver);
				keep_everything(fw);
				EXPECT_EQ(fw.verify(), "");
				break;
			}
			if (status == kHandedOver) {
				keep_everything(fw);
			} else {
				EXPECT_TRUE(EFI_ERROR(status));
				const std::string text = fw.console_text();
				EXPECT_NE(text.rfind("EFI stub: ERROR: "), std::string::npos) << text;
				keep_tables_left_installed(fw);
			}
			EXPECT_EQ(fw.verify(), "");
		}
	}
}

// Once ExitBootServices has been called the firmware is not used again,
// not even to give back: the kernel region, the command line and the
// framebuffer record stay, nothing is printed, the boot fails.
TEST(UefiImageEntry, AFailedExitUsesNoBootServiceOnTheWayBack)
{
	for (EFI_STATUS answer : {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER}) {
		SCOPED_TRACE(answer);
		FakeFirmware fw;
		StubState state;
		fw.install(fw.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &graphics);
		fw.fail_always("ExitBootServices", answer);
		EXPECT_EQ(boot(fw), EFI_LOAD_ERROR);
		EXPECT_EQ(handover.calls, 0);
		EXPECT_TRUE(graphics.released.empty());

		expect_only_map_reads_from_first_exit(fw);
		EXPECT_EQ(fw.console_text(),
			  shown({"Booting Tovak Kernel...\n", "Entering in SVC mode with MMU enabled\n",
				 "Generating empty DTB\n", "Exiting boot services...\n"}));
		// All that was taken is still taken.
		for (const void *pool : fw.pools())
			fw.left_for_kernel(pool);
		std::string report = fw.verify();
		EXPECT_EQ(report.find("pool"), std::string::npos) << report;
		EXPECT_NE(report.find("512 of the 512 pages"), std::string::npos) << report;
		EXPECT_NE(report.find("8192 of the 8704 pages"), std::string::npos) << report;
	}
}

// --- the rules of the sequence

TEST(RunBootSequence, GraphicsRecordLifetime)
{
	const struct {
		const char *name;
		int handles;
		bool give_record;
		EFI_STATUS configure_answer;
		bool boot_fails;
		std::vector<std::string> calls;
	} cases[] = {
		{"no graphics output", 0, true, EFI_SUCCESS, false, {}},
		{"no graphics output, boot fails", 0, true, EFI_SUCCESS, true, {"release_framebuffer_info_table NULL"}},
		{"configured", 2, true, EFI_SUCCESS, false,
		 {"create_framebuffer_info_table", "configure_graphics_output bytes=8"}},
		{"configured, boot fails", 2, true, EFI_SUCCESS, true,
		 {"create_framebuffer_info_table", "configure_graphics_output bytes=8",
		  "release_framebuffer_info_table record"}},
		{"configuration fails", 1, true, EFI_UNSUPPORTED, false,
		 {"create_framebuffer_info_table", "configure_graphics_output bytes=4",
		  "release_framebuffer_info_table record"}},
		{"configuration fails, boot fails", 1, true, EFI_UNSUPPORTED, true,
		 {"create_framebuffer_info_table", "configure_graphics_output bytes=4",
		  "release_framebuffer_info_table record", "release_framebuffer_info_table NULL"}},
		{"no record", 1, false, EFI_SUCCESS, false, {"create_framebuffer_info_table"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FakeFirmware fw;
		StubState state;
		for (int i = 0; i < c.handles; ++i)
			fw.install(fw.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &graphics);
		graphics.give_record = c.give_record;
		graphics.configure_answer = c.configure_answer;
		if (c.boot_fails)
			fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);  // the devicetree's buffer

		EFI_STATUS status = run_sequence(fw, 0x40008000, "");
		EXPECT_EQ(status, c.boot_fails ? EFI_LOAD_ERROR : kHandedOver);
		EXPECT_EQ(calls_among(fw, {"create_framebuffer_info_table", "configure_graphics_output",
					   "release_framebuffer_info_table"}),
			  c.calls);
		// A failed configuration is undone at once, before the next step.
		std::vector<std::string> order = calls_among(fw, {"release_framebuffer_info_table",
								  "install_measurement_log_table"});
		if (c.configure_answer != EFI_SUCCESS) {
			EXPECT_EQ(order.at(0), "release_framebuffer_info_table record");
		}
		if (status == kHandedOver)
			keep_everything(fw);
		else
			keep_tables_left_installed(fw);
		EXPECT_EQ(fw.verify(), "");
	}
}

// A firmware without SetVirtualAddressMap at runtime says so in its
// runtime-properties table; the option can set the flag, the table never
// clears it.
TEST(RunBootSequence, RuntimePropertiesRule)
{
	const struct {
		const char *name;
		bool table;
		uint32_t supported;
		const char *options;
		bool novamap;
	} cases[] = {
		{"no table", false, 0, "", false},
		{"no table, option", false, 0, "efi=novamap", true},
		{"table with the service", true, EFI_RT_SUPPORTED_ALL, "", false},
		{"table with the service, option", true, EFI_RT_SUPPORTED_ALL, "efi=novamap", true},
		{"table without the service", true, EFI_RT_SUPPORTED_ALL & ~EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP,
		 "", true},
		{"only bits beyond the known ones", true, 0xffffc000, "", true},
		{"only the service", true, EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP, "", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FakeFirmware fw;
		StubState state;
		EFI_RT_PROPERTIES_TABLE properties = {EFI_RT_PROPERTIES_TABLE_VERSION, 8, c.supported};
		if (c.table)
			fw.add_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);
		std::string options = c.options;
		fw.set_load_options(std::u16string(options.begin(), options.end()));

		ASSERT_EQ(boot(fw), kHandedOver);
		EXPECT_EQ(novamap_flag, c.novamap ? 1 : 0);
		EXPECT_EQ(fw.call_count("SetVirtualAddressMap"), c.novamap ? 0 : 1);
		keep_everything(fw);
		EXPECT_EQ(fw.verify(), "");
	}
}

// The initial RAM disk ends below the kernel destination rounded down to
// 4 MiB, plus 512 MiB; near the top that sum is held at 0xffffffff.
TEST(RunBootSequence, InitrdHardLimit)
{
	const struct {
		uint32_t kernel_destination;
		uint32_t hard_limit;
	} cases[] = {
		{0x00008000, 0x20000000},
		{0x40608000, 0x60400000},
		{0xdfc08000, 0xffc00000},
		{0xe0008000, 0xffffffff},
		{0xffe08000, 0xffffffff},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(hex(c.kernel_destination));
		FakeFirmware fw;
		StubState state;
		fw.fail("GetMemoryMap", EFI_DEVICE_ERROR);  // end the boot at the devicetree
		EXPECT_EQ(run_sequence(fw, c.kernel_destination, ""), EFI_LOAD_ERROR);
		EXPECT_EQ(calls_among(fw, {"acquire_initrd"}),
			  std::vector<std::string>({"acquire_initrd preferred=0xffffffff hard=" + hex(c.hard_limit)}));
		keep_tables_left_installed(fw);
		EXPECT_EQ(fw.verify(), "");
	}
}

// The record's failures are reported and the boot goes on; a record that
// cannot be installed is given back.
TEST(RunBootSequence, MemoryReservationTable)
{
	const struct {
		const char *name;
		const char *fail;
		const char *message;
	} cases[] = {
		{"installed", nullptr, nullptr},
		{"no pool", "AllocatePool", "ERROR: Failed to allocate memreserve entry!\n"},
		{"not installed", "InstallConfigurationTable", "ERROR: Failed to install memreserve config table!\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FakeFirmware fw;
		StubState state;
		// The reservation is the next step after the seed.
		if (c.fail)
			seed_hook = [&] { fw.fail(c.fail, EFI_OUT_OF_RESOURCES); };

		ASSERT_EQ(run_sequence(fw, 0x40008000, ""), kHandedOver);
		const std::string reported = c.message ? shown({c.message}) : "";
		EXPECT_EQ(fw.console_text(), shown({"Entering in SVC mode with MMU enabled\n"}) + reported +
						     shown({"Generating empty DTB\n", "Exiting boot services...\n"}));
		EXPECT_EQ(fw.has_table(TOVAK_EFI_MEMORY_RESERVATION_TABLE_GUID), c.fail == nullptr);
		// Only the tree's buffer, the map, the runtime buffer, the
		// processor state and an installed record remain.
		EXPECT_EQ(fw.pools().size(), c.fail ? 3u : 4u);
		keep_everything(fw);
		EXPECT_EQ(fw.verify(), "");
	}
}

}  // namespace

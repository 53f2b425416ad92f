// The devicetree rebuild and the way out of the firmware, run against the
// fake firmware up to the hand-over: the choice of the source, the rebuilt
// tree, the exit with its retry, the virtual map, and what every failure
// prints and gives back.

#include <gtest/gtest.h>

#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "fake_firmware.h"
#include "stub_test_support.h"
#include "uefi/boot_options.h"
#include "uefi/console.h"
#include "uefi/cpu_state.h"
#include "uefi/devicetree.h"
#include "uefi/exit_boot.h"
#include "uefi/load_files.h"
#include "uefi/memory_services.h"
#include "uefi/pci_dma.h"

namespace {

using fake::FakeFirmware;
using namespace stub_test;

// What the "dtb=" loader does in a test: load file (reporting size bytes,
// its whole length when 0), find nothing, or fail.
struct Loader {
	EFI_STATUS status = EFI_NOT_READY;
	std::vector<uint8_t> file;
	uint32_t size = 0;
	// Stands for pages that the firmware gave at physical address 0: the
	// loader succeeds with address 0 and allocates nothing here.
	bool at_zero = false;
	// What it was asked for, and what it gave.
	int calls = 0;
	std::u16string option;
	uint32_t option_bytes = 0;
	uint32_t preferred_limit = 0;
	uint32_t hard_limit = 0;
	uint32_t address = 0;
};
Loader loader;

}  // namespace

extern "C" {

EFI_STATUS load_files_from_command_line(EFI_LOADED_IMAGE_PROTOCOL *, const CHAR16 *option,
					uint32_t option_bytes, uint32_t preferred_limit,
					uint32_t hard_limit, uint32_t *address, uint32_t *size)
{
	++loader.calls;
	loader.option = option;
	loader.option_bytes = option_bytes;
	loader.preferred_limit = preferred_limit;
	loader.hard_limit = hard_limit;
	if (loader.status == EFI_NOT_READY) {
		*address = 0;
		*size = 0;
	}
	if (loader.status != EFI_SUCCESS)
		return loader.status;
	const uint32_t bytes = loader.size ? loader.size : static_cast<uint32_t>(loader.file.size());
	if (loader.at_zero) {
		*address = 0;
		*size = bytes;
		return EFI_SUCCESS;
	}
	EFI_STATUS status = allocate_pages_below(bytes, &loader.address, hard_limit);
	if (status != EFI_SUCCESS)
		return status;
	memcpy(FakeFirmware::pointer_to(loader.address), loader.file.data(), bytes);
	*address = loader.address;
	*size = bytes;
	return EFI_SUCCESS;
}

void quiesce_pci_dma(void)
{
}

}

namespace {

constexpr uint32_t kKernelDestination = 0x40208000;

const char kSummary[] = "ERROR: Failed to update FDT and exit boot services\n";

// The stub's globals as the image loads them, with this test's loader, and
// a processor-state record for the hand-over to fill.
class StubState : public StubGlobals {
public:
	StubState()
	{
		loader = Loader();
		installed_boot_cpu_state = &cpu_state;
	}
	~StubState() { loader = Loader(); }
	boot_cpu_state cpu_state = {};
};

EFI_STATUS run_build(FakeFirmware &fw, const char *command_line)
{
	return run_to_handover([&] {
		return build_devicetree_and_start_kernel(fw.image_handle(), &fw.loaded_image(), kKernelDestination,
							 command_line);
	});
}

using fake::shown;

// A source tree: a "model" to tell it by, three memory reservations,
// optionally "bootargs" in /chosen, and filler bytes to reach a size.
std::vector<uint8_t> make_tree(const char *model, const char *bootargs = nullptr, uint32_t filler = 0)
{
	std::vector<uint8_t> tree(filler + 4096);
	void *fdt = tree.data();
	EXPECT_EQ(fdt_create_empty_tree(fdt, static_cast<int>(tree.size())), 0);
	for (uint64_t i = 1; i <= 3; ++i)
		EXPECT_EQ(fdt_add_mem_rsv(fdt, i << 28, 0x1000), 0);
	EXPECT_EQ(fdt_setprop_string(fdt, 0, "model", model), 0);
	if (bootargs) {
		int chosen = fdt_add_subnode(fdt, 0, "chosen");
		EXPECT_EQ(fdt_setprop_string(fdt, chosen, "bootargs", bootargs), 0);
	}
	if (filler) {
		EXPECT_EQ(fdt_setprop(fdt, 0, "filler", std::vector<uint8_t>(filler).data(), static_cast<int>(filler)), 0);
	}
	EXPECT_EQ(fdt_pack(fdt), 0);
	tree.resize(fdt_totalsize(fdt));
	return tree;
}

// Two runtime regions outside the arena, in every map.
void add_runtime_regions(FakeFirmware &fw)
{
	fw.add_descriptor({EfiRuntimeServicesCode, 0x3f000000, 0, 512, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB});
	fw.add_descriptor({EfiRuntimeServicesData, 0x3ff1f000, 0, 3, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB});
}

std::vector<const EFI_MEMORY_DESCRIPTOR *> runtime_descriptors(boot_memory_map *map)
{
	std::vector<const EFI_MEMORY_DESCRIPTOR *> out;
	for (uint32_t i = 0; i < map->map_bytes / map->descriptor_size; ++i) {
		const EFI_MEMORY_DESCRIPTOR *d = boot_memory_map_descriptor(map, i);
		if (d->Attribute & EFI_MEMORY_RUNTIME)
			out.push_back(d);
	}
	return out;
}

std::string model_of(const void *fdt)
{
	const char *model = static_cast<const char *>(fdt_getprop(fdt, 0, "model", nullptr));
	return model ? model : "";
}

boot_memory_map *published_map(FakeFirmware &fw)
{
	return static_cast<boot_memory_map *>(fw.table_of(TOVAK_EFI_BOOT_MEMORY_MAP_TABLE_GUID));
}

// What every hand-over must show: the arguments, the rebuilt tree with its
// /chosen, the final map, and the exit straight after the map's capture.
// Marks what passes to the kernel for the leak check.
void expect_kernel_handover(FakeFirmware &fw, const StubState &state, const char *bootargs)
{
	ASSERT_EQ(handover.calls, 1);
	EXPECT_EQ(handover.kernel_destination, kKernelDestination);
	const void *fdt = handover.devicetree;
	const uint32_t address = FakeFirmware::address_of(fdt);
	EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
	EXPECT_TRUE(fw.page_allocated(address) && fw.page_allocated(address + DEVICETREE_BUFFER_BYTES - 1));
	ASSERT_EQ(fdt_check_header(fdt), 0);
	EXPECT_EQ(handover.devicetree_bytes, fdt_totalsize(fdt));
	EXPECT_LT(handover.devicetree_bytes, DEVICETREE_BUFFER_BYTES / 2) << "the tree is packed";
	EXPECT_EQ(fdt_num_mem_rsv(fdt), 0);

	int len = 0;
	const void *args = chosen_property(fdt, "bootargs", &len);
	if (bootargs) {
		ASSERT_NE(args, nullptr);
		EXPECT_EQ(std::string(static_cast<const char *>(args), len), std::string(bootargs) + '\0');
	} else {
		EXPECT_EQ(args, nullptr);
	}

	boot_memory_map *map = published_map(fw);
	ASSERT_NE(map, nullptr);
	const void *p = chosen_property(fdt, "tovak,uefi-system-table", &len);
	ASSERT_EQ(len, 8);
	EXPECT_EQ(fdt64_ld(static_cast<const fdt64_t *>(p)), FakeFirmware::address_of(fw.table()));
	p = chosen_property(fdt, "tovak,uefi-mmap-start", &len);
	ASSERT_EQ(len, 8);
	EXPECT_EQ(fdt64_ld(static_cast<const fdt64_t *>(p)), FakeFirmware::address_of(map->descriptors));
	const struct {
		const char *name;
		uint32_t value;
	} words[] = {
		{"tovak,uefi-mmap-size", map->map_bytes},
		{"tovak,uefi-mmap-desc-size", map->descriptor_size},
		{"tovak,uefi-mmap-desc-ver", map->descriptor_version},
	};
	for (const auto &w : words) {
		p = chosen_property(fdt, w.name, &len);
		ASSERT_EQ(len, 4) << w.name;
		EXPECT_EQ(fdt32_ld(static_cast<const fdt32_t *>(p)), w.value) << w.name;
	}

	// The map handed to the kernel is the one ExitBootServices accepted,
	// and nothing came between its capture and the exit.
	EXPECT_TRUE(fw.boot_services_exited());
	EXPECT_EQ(map->map_key, fw.map_key());
	expect_map_read_before_each_exit(fw);
	EXPECT_NE(state.cpu_state.cpsr_at_handoff, 0u) << "the processor state was recorded";

	// The kernel keeps the tree's buffer, the map, the runtime buffer and a "dtb=" file.
	fw.left_for_kernel(fdt);
	fw.left_for_kernel(map);
	if (loader.address)
		fw.left_for_kernel(loader.address);
	EXPECT_EQ(fw.pools().size(), novamap_flag ? 1u : 2u);
	for (const void *pool : fw.pools())
		fw.left_for_kernel(pool);
}

// --- the source

TEST(BuildDevicetree, ChoosesTheSource)
{
	enum Secure { kDisabled, kEnabled, kUnknown };
	enum Table { kNoTable, kValidTable, kBadTable };
	const struct {
		const char *name;
		Secure secure;
		const char *line;
		EFI_STATUS loaded;
		Table table;
		const char *model;  // "" for the empty tree
		int loader_calls;
		std::string messages;
	} cases[] = {
		{"nothing anywhere", kDisabled, "", EFI_NOT_READY, kNoTable, "", 1,
		 shown({"Generating empty DTB\n", "Exiting boot services...\n"})},
		{"the firmware's table", kDisabled, "root=/dev/vda", EFI_NOT_READY, kValidTable, "firmware", 1,
		 shown({"Using DTB from configuration table\n", "Exiting boot services...\n"})},
		{"a dtb= file over the table", kDisabled, "dtb=board.dtb", EFI_SUCCESS, kValidTable, "file", 1,
		 shown({"Using DTB from command line\n", "Exiting boot services...\n"})},
		{"a table with a bad header", kDisabled, "", EFI_NOT_READY, kBadTable, "", 1,
		 shown({"ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n",
			"Generating empty DTB\n", "Exiting boot services...\n"})},
		{"Secure Boot on: dtb= ignored", kEnabled, "root=/dev/vda dtb=board.dtb", EFI_SUCCESS, kValidTable,
		 "firmware", 0,
		 shown({"UEFI Secure Boot is enabled.\n", "ERROR: Ignoring DTB from command line.\n", "Using DTB from configuration table\n",
			"Exiting boot services...\n"})},
		{"Secure Boot on: dtb= inside a word", kEnabled, "xdtb=1", EFI_SUCCESS, kNoTable, "", 0,
		 shown({"UEFI Secure Boot is enabled.\n", "ERROR: Ignoring DTB from command line.\n", "Generating empty DTB\n",
			"Exiting boot services...\n"})},
		{"Secure Boot unknown: dtb= ignored", kUnknown, "dtb=board.dtb", EFI_SUCCESS, kNoTable, "", 0,
		 shown({"ERROR: Could not determine UEFI Secure Boot status.\n",
			"ERROR: Ignoring DTB from command line.\n", "Generating empty DTB\n",
			"Exiting boot services...\n"})},
		{"Secure Boot on, no dtb=", kEnabled, "root=/dev/vda", EFI_SUCCESS, kValidTable, "firmware", 0,
		 shown({"UEFI Secure Boot is enabled.\n", "Using DTB from configuration table\n", "Exiting boot services...\n"})},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FakeFirmware fw;
		StubState state;
		add_runtime_regions(fw);
		std::vector<uint8_t> firmware_tree = make_tree("firmware");
		if (c.table == kBadTable)
			firmware_tree[0] ^= 0xff;
		if (c.table != kNoTable)
			fw.add_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
		if (c.secure == kEnabled) {
			fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
			fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0});
		} else if (c.secure == kUnknown) {
			fw.fail_always("GetVariable", EFI_DEVICE_ERROR);
		}
		loader.status = c.loaded;
		loader.file = make_tree("file");

		ASSERT_EQ(run_build(fw, c.line), kHandedOver);
		EXPECT_EQ(fw.console_text(), c.messages);
		EXPECT_EQ(model_of(handover.devicetree), c.model);
		EXPECT_EQ(loader.calls, c.loader_calls);
		if (c.loader_calls) {
			EXPECT_EQ(loader.option, u"dtb=");
			EXPECT_EQ(loader.option_bytes, 8u);
			EXPECT_EQ(loader.preferred_limit, 0xffffffffu);
			EXPECT_EQ(loader.hard_limit, 0xffffffffu);
		}
		expect_kernel_handover(fw, state, c.line[0] ? c.line : nullptr);
		EXPECT_EQ(fw.verify(), "");
	}
}

// A file longer than its tree is accepted; the tree is read from its start.
TEST(BuildDevicetree, AcceptsADtbFileLongerThanItsTree)
{
	FakeFirmware fw;
	StubState state;
	loader.status = EFI_SUCCESS;
	loader.file = make_tree("file");
	loader.file.resize(loader.file.size() + 5000, 0xee);
	ASSERT_EQ(run_build(fw, "dtb=a.dtb dtb=b.dtb"), kHandedOver);
	EXPECT_EQ(model_of(handover.devicetree), "file");
	expect_kernel_handover(fw, state, "dtb=a.dtb dtb=b.dtb");
	EXPECT_EQ(fw.verify(), "");
}

// --- the rebuilt tree

TEST(BuildDevicetree, EmptyTreeHoldsRootCellsAndChosenOnly)
{
	FakeFirmware fw;
	StubState state;
	ASSERT_EQ(run_build(fw, "console=ttyAMA0"), kHandedOver);
	const void *fdt = handover.devicetree;

	std::vector<std::string> nodes;
	for (int node = fdt_next_node(fdt, 0, nullptr); node >= 0; node = fdt_next_node(fdt, node, nullptr))
		nodes.push_back(fdt_get_name(fdt, node, nullptr));
	EXPECT_EQ(nodes, std::vector<std::string>({"chosen"}));

	auto properties = [&](int node) {
		std::vector<std::string> names;
		int offset;
		fdt_for_each_property_offset(offset, fdt, node)
		{
			const char *name;
			int len;
			const void *value = fdt_getprop_by_offset(fdt, offset, &name, &len);
			names.push_back(name);
			if (std::string(name) == "#address-cells" || std::string(name) == "#size-cells") {
				EXPECT_EQ(len, 4);
				EXPECT_EQ(fdt32_ld(static_cast<const fdt32_t *>(value)), 2u) << name;
			}
		}
		std::sort(names.begin(), names.end());
		return names;
	};
	EXPECT_EQ(properties(0), std::vector<std::string>({"#address-cells", "#size-cells"}));
	EXPECT_EQ(properties(fdt_path_offset(fdt, "/chosen")),
		  std::vector<std::string>({"bootargs", "tovak,uefi-mmap-desc-size", "tovak,uefi-mmap-desc-ver",
					    "tovak,uefi-mmap-size", "tovak,uefi-mmap-start",
					    "tovak,uefi-system-table"}));
	expect_kernel_handover(fw, state, "console=ttyAMA0");
	EXPECT_EQ(fw.verify(), "");
}

// "bootargs" is written only for a line with text in it; one that the
// source had stays otherwise. Every memory reservation of the source goes.
TEST(BuildDevicetree, BootargsOnlyForANonEmptyLine)
{
	const struct {
		const char *line;
		const char *source_bootargs;
		const char *expected;
	} cases[] = {
		{nullptr, nullptr, nullptr},
		{"", nullptr, nullptr},
		{"", "console=ttyS0", "console=ttyS0"},
		{"root=/dev/vda rw", nullptr, "root=/dev/vda rw"},
		{"root=/dev/vda rw", "console=ttyS0", "root=/dev/vda rw"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.line ? c.line : "NULL") + " / " + (c.source_bootargs ? c.source_bootargs : "-"));
		FakeFirmware fw;
		StubState state;
		std::vector<uint8_t> tree = make_tree("firmware", c.source_bootargs);
		fw.add_table(EFI_DTB_TABLE_GUID, tree.data());
		ASSERT_EQ(run_build(fw, c.line), kHandedOver);
		EXPECT_EQ(model_of(handover.devicetree), "firmware");
		expect_kernel_handover(fw, state, c.expected);
		EXPECT_EQ(fw.verify(), "");
	}
}

// --- the exit and the virtual map

// The firmware's map changes under the first exit: a new runtime region
// and a new key. The map is read again into the same record, recorded
// afresh (addresses again from 0x20000000, the count again from 0) and
// the second exit is taken.
class StaleOnceFirmware : public FakeFirmware {
public:
	EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN map_key) override
	{
		if (++exits == 1) {
			add_descriptor({EfiRuntimeServicesData, 0x40000000, 0, 1, EFI_MEMORY_RUNTIME});
			change_map();
		}
		return FakeFirmware::ExitBootServices(image, map_key);
	}
	int exits = 0;
};

TEST(BuildDevicetree, StaleMapKeyIsRetriedOnce)
{
	StaleOnceFirmware fw;
	StubState state;
	add_runtime_regions(fw);
	ASSERT_EQ(run_build(fw, ""), kHandedOver);
	EXPECT_EQ(fw.exits, 2);

	boot_memory_map *map = published_map(fw);
	ASSERT_NE(map, nullptr);
	int published = 0;
	for (const fake::Call &call : fw.calls())
		published += call.name == "InstallConfigurationTable" &&
			     call.detail.find("800f683f-d08b-423a-a293-965c3c6fe2b4") != std::string::npos;
	EXPECT_EQ(published, 1) << "one record, read again in place";

	std::vector<const EFI_MEMORY_DESCRIPTOR *> runtime = runtime_descriptors(map);
	ASSERT_EQ(runtime.size(), 3u);
	const uint64_t expected[] = {0x20000000, 0x2020f000, 0x20220000};
	for (size_t i = 0; i < 3; ++i)
		EXPECT_EQ(runtime[i]->VirtualStart, expected[i]) << i;
	ASSERT_EQ(fw.virtual_map().size(), 3u);
	for (size_t i = 0; i < 3; ++i)
		EXPECT_EQ(fw.virtual_map()[i].VirtualStart, expected[i]) << i;
	EXPECT_EQ(fw.console_text(), shown({"Generating empty DTB\n", "Exiting boot services...\n"}));
	expect_kernel_handover(fw, state, nullptr);
	EXPECT_EQ(fw.verify(), "");
}

TEST(BuildDevicetree, VirtualMap)
{
	enum Case { kTaken, kRefused, kDoesNotFit, kNovamap };
	for (Case c : {kTaken, kRefused, kDoesNotFit, kNovamap}) {
		SCOPED_TRACE(c);
		FakeFirmware fw;
		StubState state;
		add_runtime_regions(fw);
		if (c == kRefused)
			fw.fail("SetVirtualAddressMap", EFI_UNSUPPORTED);
		if (c == kNovamap)
			novamap_flag = 1;
		int maps_read = 0;
		if (c == kDoesNotFit) {
			// The size probe sees one descriptor; the final map has
			// eight more runtime regions than that.
			fw.map_transform = [&](std::vector<EFI_MEMORY_DESCRIPTOR> &map) {
				if (++maps_read == 1) {
					map.resize(1);
					return;
				}
				for (uint64_t i = 0; i < 8; ++i)
					map.push_back({EfiRuntimeServicesData, 0x50000000 + (i << 16), 0, 1, EFI_MEMORY_RUNTIME});
			};
		}

		ASSERT_EQ(run_build(fw, ""), kHandedOver);
		boot_memory_map *map = published_map(fw);
		ASSERT_NE(map, nullptr);
		std::vector<const EFI_MEMORY_DESCRIPTOR *> runtime = runtime_descriptors(map);
		ASSERT_EQ(runtime.size(), c == kDoesNotFit ? 10u : 2u);

		EXPECT_EQ(fw.call_count("SetVirtualAddressMap"), c == kTaken || c == kRefused ? 1 : 0);
		if (c == kTaken) {
			ASSERT_EQ(fw.virtual_map().size(), 2u);
			EXPECT_EQ(fw.virtual_map_descriptor_size(), map->descriptor_size);
			for (size_t i = 0; i < 2; ++i) {
				EXPECT_EQ(fw.virtual_map()[i].PhysicalStart, runtime[i]->PhysicalStart);
				EXPECT_EQ(fw.virtual_map()[i].VirtualStart, runtime[i]->VirtualStart);
			}
			EXPECT_EQ(runtime[0]->VirtualStart, 0x20000000u);
			EXPECT_EQ(runtime[1]->VirtualStart, 0x2020f000u);
		}
		for (const EFI_MEMORY_DESCRIPTOR *d : runtime) {
			uint64_t expected = c == kNovamap ? d->PhysicalStart : c == kTaken ? d->VirtualStart : ~0ull;
			EXPECT_EQ(d->VirtualStart, expected);
		}
		// Nothing is printed once the firmware is left.
		EXPECT_EQ(fw.console_text(), shown({"Generating empty DTB\n", "Exiting boot services...\n"}));
		expect_kernel_handover(fw, state, nullptr);
		EXPECT_EQ(fw.verify(), "");
	}
}

// --- failures

TEST(BuildDevicetree, FailuresPrintAndGiveBack)
{
	enum Source { kNone, kFile, kShortFile, kGarbageFile, kHugeTable, kFullTable };
	const std::string exiting = shown({"Exiting boot services...\n"});
	const struct {
		const char *name;
		Source source;
		EFI_STATUS loaded;
		std::vector<Injection> injections;
		EFI_STATUS expected;
		std::string messages;
	} cases[] = {
		{"runtime buffer: size probe", kNone, EFI_NOT_READY, {{"GetMemoryMap", EFI_DEVICE_ERROR, 1, 1}},
		 EFI_LOAD_ERROR, shown({"ERROR: Unable to retrieve UEFI memory map.\n", kSummary})},
		{"runtime buffer: pool", kNone, EFI_NOT_READY, {{"AllocatePool", EFI_OUT_OF_RESOURCES, 1, 1}},
		 EFI_OUT_OF_RESOURCES, shown({"ERROR: Unable to retrieve UEFI memory map.\n", kSummary})},
		{"dtb= load", kNone, EFI_NOT_FOUND, {}, EFI_LOAD_ERROR,
		 shown({"ERROR: Failed to load device tree!\n", kSummary})},
		{"2 MiB buffer", kFile, EFI_SUCCESS, {{"AllocatePages", EFI_OUT_OF_RESOURCES, 2, 1}}, EFI_LOAD_ERROR,
		 shown({"Using DTB from command line\n", "Exiting boot services...\n",
			"ERROR: Unable to allocate memory for new device tree.\n", kSummary})},
		{"dtb= file with a bad header", kGarbageFile, EFI_SUCCESS, {}, EFI_LOAD_ERROR,
		 shown({"Using DTB from command line\n", "Exiting boot services...\n",
			"ERROR: Device Tree header not valid!\n", "ERROR: Unable to construct new device tree.\n",
			kSummary})},
		{"dtb= file shorter than its tree", kShortFile, EFI_SUCCESS, {}, EFI_LOAD_ERROR,
		 shown({"Using DTB from command line\n", "Exiting boot services...\n",
			"ERROR: Truncated device tree! foo!\n", "ERROR: Unable to construct new device tree.\n",
			kSummary})},
		{"source larger than the buffer", kHugeTable, EFI_NOT_READY, {}, EFI_LOAD_ERROR,
		 shown({"Using DTB from configuration table\n", "Exiting boot services...\n",
			"ERROR: Unable to construct new device tree.\n", kSummary})},
		{"no room for the properties", kFullTable, EFI_NOT_READY, {}, EFI_LOAD_ERROR,
		 shown({"Using DTB from configuration table\n", "Exiting boot services...\n",
			"ERROR: Unable to construct new device tree.\n", kSummary})},
		{"exit: map fetch", kFile, EFI_SUCCESS, {{"GetMemoryMap", EFI_DEVICE_ERROR, 2, 1}}, EFI_LOAD_ERROR,
		 shown({"Using DTB from command line\n", "Exiting boot services...\n",
			"ERROR: Exit boot services failed.\n", kSummary})},
		{"exit: map record", kNone, EFI_NOT_READY, {{"AllocatePool", EFI_OUT_OF_RESOURCES, 2, 1}},
		 EFI_LOAD_ERROR,
		 shown({"Generating empty DTB\n", "Exiting boot services...\n", "ERROR: Exit boot services failed.\n",
			kSummary})},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FakeFirmware fw;
		StubState state;
		loader.status = c.loaded;
		std::vector<uint8_t> table;
		switch (c.source) {
		case kNone:
			break;
		case kFile:
			loader.file = make_tree("file");
			break;
		case kShortFile:
			loader.file = make_tree("file");
			loader.size = static_cast<uint32_t>(loader.file.size()) - 1;
			break;
		case kGarbageFile:
			loader.file.assign(200, 0x42);
			break;
		case kHugeTable:
			table = make_tree("firmware", nullptr, DEVICETREE_BUFFER_BYTES);
			break;
		case kFullTable:
			// It fits; the stub's properties do not fit beside it.
			table = make_tree("firmware", nullptr, DEVICETREE_BUFFER_BYTES - 300);
			EXPECT_LT(fdt_totalsize(table.data()), DEVICETREE_BUFFER_BYTES - 100);
			break;
		}
		if (!table.empty())
			fw.add_table(EFI_DTB_TABLE_GUID, table.data());
		inject(fw, c.injections);

		EXPECT_EQ(run_build(fw, "dtb=board.dtb"), c.expected);
		EXPECT_EQ(fw.console_text(), c.messages);
		EXPECT_EQ(handover.calls, 0);
		EXPECT_EQ(boot_services_exit_started, 0);
		// The buffers, the "dtb=" pages and the map: all given back.
		EXPECT_EQ(fw.verify(), "");
	}
}

// A "dtb=" file is told by the loader's status, not by its address: pages
// at physical address 0 hold a loaded file. It is the source, and a later
// failure gives back its pages, never the firmware's tree.
TEST(BuildDevicetree, DtbFileAtAddressZeroIsTheSource)
{
	FakeFirmware fw;
	StubState state;
	std::vector<uint8_t> firmware_tree = make_tree("firmware");
	fw.add_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
	loader.status = EFI_SUCCESS;
	loader.at_zero = true;
	loader.size = 5000;
	fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);  // the 2 MiB buffer

	EXPECT_EQ(run_build(fw, "dtb=board.dtb"), EFI_LOAD_ERROR);
	EXPECT_EQ(fw.console_text(),
		  shown({"Using DTB from command line\n", "Exiting boot services...\n",
			 "ERROR: Unable to allocate memory for new device tree.\n", kSummary}));
	std::vector<std::string> frees;
	for (const auto &call : fw.calls()) {
		if (call.name == "FreePages")
			frees.push_back(call.detail);
	}
	EXPECT_EQ(frees, std::vector<std::string>{"address=0 pages=2"});
	// The fake has no page 0 to give back: that free is its only complaint.
	EXPECT_EQ(fw.verify(), "FreePages(0, 2) of memory that was not allocated\n");
}

// Past the first ExitBootServices call the firmware may be half shut down:
// the boot fails with EFI_LOAD_ERROR, and nothing but GetMemoryMap and
// ExitBootServices is called; nothing is printed or given back.
TEST(BuildDevicetree, FailureAfterTheFirstExitCallUsesNoBootService)
{
	const struct {
		const char *name;
		const char *fail;
		EFI_STATUS status;
		int times;
	} cases[] = {
		{"exit refused", "ExitBootServices", EFI_DEVICE_ERROR, 1},
		{"stale map key twice", "ExitBootServices", EFI_INVALID_PARAMETER, 2},
		{"map read again fails", "GetMemoryMap", EFI_DEVICE_ERROR, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FakeFirmware fw;
		StubState state;
		add_runtime_regions(fw);
		loader.status = EFI_SUCCESS;
		loader.file = make_tree("file");
		if (std::string(c.fail) == "GetMemoryMap") {
			fw.fail("ExitBootServices", EFI_INVALID_PARAMETER);
			fw.fail("GetMemoryMap", c.status, 4, 1);  // probe, sizing, capture, then the re-read
		} else {
			fw.fail(c.fail, c.status, 1, c.times);
		}

		EXPECT_EQ(run_build(fw, "dtb=board.dtb"), EFI_LOAD_ERROR);
		EXPECT_EQ(handover.calls, 0);
		EXPECT_EQ(boot_services_exit_started, 1);
		EXPECT_EQ(fw.console_text(), shown({"Using DTB from command line\n", "Exiting boot services...\n"}));
		expect_only_map_reads_from_first_exit(fw);
		// Everything taken stays taken: the tree's buffer, the file, the
		// runtime buffer and the published map.
		EXPECT_EQ(fw.pools().size(), 2u);
		for (const void *pool : fw.pools())
			fw.left_for_kernel(pool);
		ASSERT_NE(published_map(fw), nullptr);
		fw.left_for_kernel(loader.address);
		std::string report = fw.verify();
		EXPECT_NE(report.find("512 of the 512 pages"), std::string::npos) << report;
		EXPECT_EQ(report.find("\n"), report.size() - 1) << "only the tree's buffer is left: " << report;
	}
}

// A descriptor size that cannot be walked (below 40 bytes, or not a
// multiple of 4) fails the boot as a failed GetMemoryMap would, wherever the
// firmware reports it: the runtime buffer's probe, the sizing call and the
// capture of the published map, and the map read again after a stale key.
// A size of 0 read again made the runtime assignment spin for ever; every
// run here ends, with the firmware called a known number of times.
TEST(BuildDevicetree, UnusableDescriptorSizeFailsLikeAFailedMapRead)
{
	enum Place { kRuntimeProbe = 1, kSizing, kCapture, kReread };
	const struct {
		Place place;
		std::string messages;
		int map_reads;
		int exits;
	} places[] = {
		{kRuntimeProbe, shown({"ERROR: Unable to retrieve UEFI memory map.\n", kSummary}), 1, 0},
		{kSizing,
		 shown({"Generating empty DTB\n", "Exiting boot services...\n", "ERROR: Exit boot services failed.\n",
			kSummary}),
		 2, 0},
		{kCapture,
		 shown({"Generating empty DTB\n", "Exiting boot services...\n", "ERROR: Exit boot services failed.\n",
			kSummary}),
		 3, 0},
		// Past the first ExitBootServices call nothing is printed or given back.
		{kReread, shown({"Generating empty DTB\n", "Exiting boot services...\n"}), 4, 1},
	};
	const struct {
		UINTN size;
		bool usable;
	} sizes[] = {{0, false}, {36, false}, {42, false}, {48, true}};

	for (const auto &p : places) {
		for (const auto &z : sizes) {
			SCOPED_TRACE("GetMemoryMap call " + std::to_string(p.place) + " reports descriptor size " +
				     std::to_string(z.size));
			FakeFirmware fw;
			StubState state;
			add_runtime_regions(fw);
			// A stale map key on the first exit, so that the map is read again.
			fw.fail("ExitBootServices", EFI_INVALID_PARAMETER);
			fw.report_descriptor_size(p.place, z.size);

			const EFI_STATUS status = run_build(fw, "");
			if (z.usable) {
				EXPECT_EQ(status, kHandedOver);
				EXPECT_EQ(fw.call_count("GetMemoryMap"), 4);
				EXPECT_EQ(fw.call_count("ExitBootServices"), 2);
				expect_kernel_handover(fw, state, nullptr);
				EXPECT_EQ(fw.verify(), "");
				continue;
			}

			EXPECT_EQ(status, EFI_LOAD_ERROR);
			EXPECT_EQ(fw.console_text(), p.messages);
			EXPECT_EQ(fw.call_count("GetMemoryMap"), p.map_reads);
			EXPECT_EQ(fw.call_count("ExitBootServices"), p.exits);
			EXPECT_EQ(handover.calls, 0);
			EXPECT_EQ(fw.call_count("SetVirtualAddressMap"), 0);
			if (p.place == kReread) {
				expect_only_map_reads_from_first_exit(fw);
				// What was taken before the exit stays: the runtime
				// buffer, the published map and the tree's buffer.
				ASSERT_NE(published_map(fw), nullptr);
				EXPECT_EQ(fw.pools().size(), 2u);
				for (const void *pool : fw.pools())
					fw.left_for_kernel(pool);
				std::string report = fw.verify();
				EXPECT_NE(report.find("512 of the 512 pages"), std::string::npos) << report;
				EXPECT_EQ(report.find("\n"), report.size() - 1) << "only the tree's buffer is left: " << report;
				continue;
			}
			EXPECT_FALSE(fw.has_table(TOVAK_EFI_BOOT_MEMORY_MAP_TABLE_GUID));
			EXPECT_EQ(fw.verify(), "");
		}
	}
}

}  // namespace

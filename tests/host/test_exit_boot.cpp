// The exit from boot services: the runtime virtual addresses, the exit
// protocol with its one retry, the callback's in-place writes to the
// devicetree and the virtual map handed to the firmware.

#include <gtest/gtest.h>

#include <libfdt.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "fake_firmware.h"
#include "stub_test_support.h"
#include "uefi/boot_options.h"
#include "uefi/exit_boot.h"
#include "uefi/memory_services.h"
#include "uefi/pci_dma.h"

// The quiescing logs itself among the firmware calls, so its place shows.
extern "C" void quiesce_pci_dma(void)
{
	// The entry goes into the log that call_names() and call_count() read, so
	// QuiescesPciDmaFirstOnlyWhenAsked can check that it comes first and how often it ran.
	stub_test::log_call("quiesce_pci_dma");
}

namespace {

using fake::FakeFirmware;
using namespace stub_test;

// The structure itself takes 40 bytes, so 8 bytes of padding follow it. Code that steps by sizeof
// instead of the reported descriptor size would land in that padding when it looks for the second
// descriptor.
constexpr uint32_t kStride = 48;  // larger than EFI_MEMORY_DESCRIPTOR, as firmware may use
// Preset in VirtualStart, so a field that still holds it was not written. It also differs from all
// ones, the value enter_runtime_virtual_map leaves when the virtual map is not in force.
constexpr uint64_t kUnset = 0x5a5a5a5a5a5a5a5aull;

// One line of a test map; MapRecord adds the padding and VirtualStart. The length is in 4 KiB
// pages, so 512 pages are 2 MiB.
struct Region {
	uint32_t type;
	uint64_t start;
	uint64_t pages;
	uint64_t attribute;
};

// The runtime attribute, not the type, decides whether a region gets an address: the memory-mapped
// I/O region in kExampleRegions carries it and is expected to be treated like the runtime code and
// data.
constexpr uint64_t kRuntime = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;

// A memory map record as fetch_memory_map lays it out, in 8-byte-aligned storage.
class MapRecord {
public:
	// The division rounds down, and the added 1 makes up for a remainder, so the words cover the
	// header and all descriptors.
	explicit MapRecord(const std::vector<Region> &regions)
		: storage_((sizeof(boot_memory_map) + regions.size() * kStride) / 8 + 1)
	{
		boot_memory_map *m = map();
		m->map_bytes = static_cast<uint32_t>(regions.size()) * kStride;
		m->capacity_bytes = m->map_bytes;
		// Must be set before the loop below: at() passes on only the map and an index, so the
		// stride has to come from the record itself.
		m->descriptor_size = kStride;
		m->descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
		m->map_key = 7;
		for (size_t i = 0; i < regions.size(); ++i) {
			EFI_MEMORY_DESCRIPTOR *d = at(i);
			// Comes before the field writes, which it would otherwise wipe out.
			memset(d, 0xee, kStride);  // the padding behind the structure travels too
			d->Type = regions[i].type;
			d->PhysicalStart = regions[i].start;
			d->VirtualStart = kUnset;
			d->NumberOfPages = regions[i].pages;
			d->Attribute = regions[i].attribute;
		}
	}
	// The storage is not resized after construction, so pointers from map() and at() stay good as
	// long as the record lives.
	boot_memory_map *map() { return reinterpret_cast<boot_memory_map *>(storage_.data()); }
	EFI_MEMORY_DESCRIPTOR *at(size_t i) { return boot_memory_map_descriptor(map(), static_cast<uint32_t>(i)); }

private:
	std::vector<uint64_t> storage_;
};

// Four runtime regions among others; their virtual addresses as the
// assignment must give them.
const std::vector<Region> kExampleRegions = {
	{EfiConventionalMemory, 0x10000000, 256, EFI_MEMORY_WB},
	{EfiRuntimeServicesCode, 0x3f000000, 512, kRuntime},
	{EfiRuntimeServicesData, 0x3ff1f000, 3, kRuntime},
	{EfiLoaderData, 0x3ff30000, 16, EFI_MEMORY_WB},
	{EfiRuntimeServicesData, 0x40000000, 1, kRuntime},
	{EfiMemoryMappedIO, 0x40200000, 1024, kRuntime | EFI_MEMORY_UC},
};
// The first runtime region fills 0x20000000 to 0x20200000. The next starts at 0x3ff1f000 and keeps
// its offset 0xf000 within 64 KiB, giving 0x2020f000; its 3 pages end at 0x20212000. The region at
// 0x40000000 then goes to the next 64 KiB boundary, 0x20220000, and ends at 0x20221000. The last
// is 4 MiB long and physically aligned to 2 MiB, and it is expected at the next 2 MiB boundary,
// 0x20400000. Regions without the runtime attribute keep kUnset.
const uint64_t kExampleVirtual[] = {kUnset, 0x20000000, 0x2020f000, kUnset, 0x20220000, 0x20400000};
// Indexes into kExampleRegions of the regions with the runtime attribute, in map order: copy k in
// the output buffer must come from descriptor kExampleRuntime[k].
const size_t kExampleRuntime[] = {1, 2, 4, 5};

// --- runtime virtual addresses

TEST(AssignRuntimeVirtualAddresses, WorkedExample)
{
	MapRecord record(kExampleRegions);
	// The call is told of 4 * 48 = 192 bytes, while 64 more filled with 0xa5 lie behind them to
	// show an overrun.
	std::vector<uint8_t> buffer(4 * kStride + 64, 0xa5);
	// A wrong start value, so the check on count proves that the call stored one.
	uint32_t count = 99;
	StubGlobals globals;
	EXPECT_TRUE(assign_runtime_virtual_addresses(record.map()->descriptors, record.map()->map_bytes, kStride,
						     reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()),
						     4 * kStride, &count));
	for (size_t i = 0; i < kExampleRegions.size(); ++i)
		EXPECT_EQ(record.at(i)->VirtualStart, kExampleVirtual[i]) << "descriptor " << i;

	// The copies are whole descriptors (padding included), in map order.
	ASSERT_EQ(count, 4u);
	// Comparing whole strides against the record after the call also proves that the copies carry
	// the newly assigned VirtualStart, not the kUnset from before.
	for (size_t k = 0; k < 4; ++k)
		EXPECT_EQ(memcmp(buffer.data() + k * kStride, record.at(kExampleRuntime[k]), kStride), 0) << k;
	for (size_t i = 4 * kStride; i < buffer.size(); ++i)
		ASSERT_EQ(buffer[i], 0xa5) << "written past the copies at " << i;
}

// With novamap a null buffer of capacity 0 still gives true, since there was nothing to copy and
// so nothing is missing. With the flag clear the same capacity gives false, as the last row of
// CopiesOnlyWhatFits shows.
TEST(AssignRuntimeVirtualAddresses, NovamapKeepsPhysicalAddressesAndCopiesNothing)
{
	MapRecord record(kExampleRegions);
	uint32_t count = 99;
	StubGlobals globals;
	novamap_flag = 1;
	EXPECT_TRUE(assign_runtime_virtual_addresses(record.map()->descriptors, record.map()->map_bytes, kStride,
						     nullptr, 0, &count));
	EXPECT_EQ(count, 0u);
	for (size_t i = 0; i < kExampleRegions.size(); ++i) {
		// The & binds tighter than the ?:, so this tests the attribute bit and then picks the
		// physical start or kUnset.
		uint64_t expected = kExampleRegions[i].attribute & EFI_MEMORY_RUNTIME ? kExampleRegions[i].start : kUnset;
		EXPECT_EQ(record.at(i)->VirtualStart, expected) << i;
	}
}

// The buffer was sized before the final map: what does not fit is not
// copied, and the caller learns that the copy is incomplete.
TEST(AssignRuntimeVirtualAddresses, CopiesOnlyWhatFits)
{
	// A descriptor is copied whole or not at all. With 191 bytes, three descriptors take 144 and
	// the fourth would need 192, so the count stops at 3 and the result is false.
	const struct {
		uint32_t capacity;
		bool fits;
		uint32_t count;
	} cases[] = {
		{4 * kStride, true, 4},
		{4 * kStride - 1, false, 3},
		{2 * kStride, false, 2},
		{0, false, 0},
	};
	StubGlobals globals;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.capacity);
		MapRecord record(kExampleRegions);
		// The extra 64 bytes also keep the pointer non-null in the row with capacity 0, so that
		// row tests the capacity and not a missing buffer.
		std::vector<uint8_t> buffer(c.capacity + 64, 0xa5);
		uint32_t count = 99;
		EXPECT_EQ(assign_runtime_virtual_addresses(record.map()->descriptors, record.map()->map_bytes,
							   kStride,
							   reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()),
							   c.capacity, &count),
			  c.fits);
		EXPECT_EQ(count, c.count);
		// Starts at the end of the counted copies, not at the capacity: with 191 bytes, bytes 144
		// to 190 must be untouched too, which rules out a partial fourth descriptor.
		for (size_t i = c.count * kStride; i < buffer.size(); ++i)
			ASSERT_EQ(buffer[i], 0xa5) << "written past the capacity at " << i;
		// Every runtime descriptor of the map still got its address.
		for (size_t i = 0; i < kExampleRegions.size(); ++i)
			EXPECT_EQ(record.at(i)->VirtualStart, kExampleVirtual[i]) << i;
	}
}

// --- the exit callback

// A /chosen with the placeholders that the devicetree builder writes.
std::vector<uint8_t> tree_with_chosen(uint32_t size_property_bytes = 4, bool with_chosen = true)
{
	// Room to build in; the properties below need free space in the tree until fdt_pack takes it
	// away.
	std::vector<uint8_t> tree(4096);
	EXPECT_EQ(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())), 0);
	if (!with_chosen)
		return tree;
	int node = fdt_add_subnode(tree.data(), 0, "chosen");
	EXPECT_GE(node, 0);
	// Eight bytes are the longest property written here, so size_property_bytes must not exceed 8.
	std::vector<uint8_t> ones(8, 0xff);
	fdt_setprop(tree.data(), node, "tovak,uefi-mmap-start", ones.data(), 8);
	fdt_setprop(tree.data(), node, "tovak,uefi-mmap-size", ones.data(), static_cast<int>(size_property_bytes));
	fdt_setprop(tree.data(), node, "tovak,uefi-mmap-desc-size", ones.data(), 4);
	fdt_setprop(tree.data(), node, "tovak,uefi-mmap-desc-ver", ones.data(), 4);
	// Packing shrinks the total size to what is used. A later write that tried to grow a property
	// would find no space, so only writes of the same length can succeed.
	fdt_pack(tree.data());
	return tree;
}

// A missing property leaves len at 0 and fails the length check. That check does not end the test,
// so the null pointer is handled as well. Devicetree values are big-endian and only 4-byte
// aligned, which fdt64_ld copes with.
uint64_t u64_property(const void *fdt, const char *name)
{
	int len = 0;
	const void *p = chosen_property(fdt, name, &len);
	EXPECT_EQ(len, 8) << name;
	return p ? fdt64_ld(static_cast<const fdt64_t *>(p)) : 0;
}

uint32_t u32_property(const void *fdt, const char *name)
{
	int len = 0;
	const void *p = chosen_property(fdt, name, &len);
	EXPECT_EQ(len, 4) << name;
	return p ? fdt32_ld(static_cast<const fdt32_t *>(p)) : 0;
}

TEST(RecordFinalMemoryMap, WritesTheMapIntoChosenInPlace)
{
	StubGlobals globals;
	MapRecord record(kExampleRegions);
	// Differs from EFI_MEMORY_DESCRIPTOR_VERSION, so the property can match only if the value was
	// taken from the map and not from the constant.
	record.map()->descriptor_version = 3;
	std::vector<uint8_t> tree = tree_with_chosen();
	const uint32_t totalsize = fdt_totalsize(tree.data());
	std::vector<uint8_t> runtime(4 * kStride);
	exit_boot_context context = {};
	context.runtime_descriptors = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtime.data());
	context.runtime_capacity = static_cast<uint32_t>(runtime.size());
	// A stale count, as a first run of the callback could leave it; the run below must replace it
	// with 4, not add to it.
	context.runtime_count = 42;
	context.new_devicetree = FakeFirmware::address_of(tree.data());

	ASSERT_EQ(record_final_memory_map(record.map(), &context), EFI_SUCCESS);
	EXPECT_EQ(context.final_map, record.map());
	EXPECT_EQ(context.runtime_count, 4u);
	EXPECT_FALSE(context.runtime_overflow);
	// Shows that the callback assigns the addresses in the final map itself, not only in the
	// copies.
	EXPECT_EQ(record.at(1)->VirtualStart, 0x20000000u);

	// The start is the address of the first descriptor, not of the record with its header, and the
	// size covers all 6 descriptors, 288 bytes, not just the 4 runtime ones.
	EXPECT_EQ(u64_property(tree.data(), "tovak,uefi-mmap-start"), FakeFirmware::address_of(record.map()->descriptors));
	EXPECT_EQ(u32_property(tree.data(), "tovak,uefi-mmap-size"), 6 * kStride);
	EXPECT_EQ(u32_property(tree.data(), "tovak,uefi-mmap-desc-size"), kStride);
	EXPECT_EQ(u32_property(tree.data(), "tovak,uefi-mmap-desc-ver"), 3u);
	EXPECT_EQ(fdt_totalsize(tree.data()), totalsize);
}

TEST(RecordFinalMemoryMap, FailsWithoutChosenOrWithAPropertyOfAnotherLength)
{
	// In the second row the property has 8 bytes where the callback has 4 to write. An in-place
	// write needs the exact length, so it must fail just as a missing node does.
	const struct {
		const char *name;
		std::vector<uint8_t> tree;
	} cases[] = {
		{"no /chosen", tree_with_chosen(4, false)},
		{"8-byte mmap-size", tree_with_chosen(8)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		MapRecord record(kExampleRegions);
		// A copy of its own, since the rows are const and the callback writes into the tree.
		std::vector<uint8_t> tree = c.tree;
		std::vector<uint8_t> runtime(4 * kStride);
		exit_boot_context context = {};
		context.runtime_descriptors = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtime.data());
		context.runtime_capacity = static_cast<uint32_t>(runtime.size());
		context.new_devicetree = FakeFirmware::address_of(tree.data());
		EXPECT_EQ(record_final_memory_map(record.map(), &context), EFI_LOAD_ERROR);
	}
}

// --- the exit protocol

// The callback of the protocol tests: counts its runs, sees the map each
// time, and fails on the run a test chooses.
struct CallbackLog {
	// Runs are counted from 1, so fail_on_run = 0 means that no run fails.
	int runs = 0;
	int fail_on_run = 0;
	EFI_STATUS failure = EFI_LOAD_ERROR;
	std::vector<boot_memory_map *> maps;
	std::vector<uint32_t> map_bytes;
};
// Global because the callback is a plain function and gets only the map and the context. Each case
// must reset it before the call, or runs and maps from the case before would count.
CallbackLog callback_log;

EFI_STATUS logging_callback(boot_memory_map *map, exit_boot_context *context)
{
	// The number is only a mark showing that the caller's context is passed through; this callback
	// does not use it as an address.
	EXPECT_EQ(context->new_devicetree, 0x1234u);
	++callback_log.runs;
	callback_log.maps.push_back(map);
	callback_log.map_bytes.push_back(map->map_bytes);
	return callback_log.runs == callback_log.fail_on_run ? callback_log.failure : EFI_SUCCESS;
}

TEST(LeaveBootServices, ExitProtocol)
{
	// An injection names the service, the status, the first call to fail and how many fail in a
	// row. GetMemoryMap call 3 is the read after a refused exit, since calls 1 and 2 are the size
	// probe and the first fetch. Only EFI_INVALID_PARAMETER from ExitBootServices leads to another
	// attempt, and only once. A failed first fetch comes back as EFI_LOAD_ERROR, while a failed
	// second read hands on the firmware's own status.
	const struct {
		const char *name;
		std::vector<Injection> injections;
		int callback_fails_on;
		EFI_STATUS expected;
		int callback_runs;
		int exit_calls;
	} cases[] = {
		{"first exit succeeds", {}, 0, EFI_SUCCESS, 1, 1},
		{"stale map key, one retry", {{"ExitBootServices", EFI_INVALID_PARAMETER, 1, 1}}, 0, EFI_SUCCESS, 2, 2},
		{"stale map key twice", {{"ExitBootServices", EFI_INVALID_PARAMETER, 1, 2}}, 0, EFI_INVALID_PARAMETER, 2, 2},
		{"exit fails otherwise", {{"ExitBootServices", EFI_DEVICE_ERROR, 1, 1}}, 0, EFI_DEVICE_ERROR, 1, 1},
		{"map read again fails",
		 {{"ExitBootServices", EFI_INVALID_PARAMETER, 1, 1}, {"GetMemoryMap", EFI_DEVICE_ERROR, 3, 1}},
		 0, EFI_DEVICE_ERROR, 1, 1},
		{"second callback fails", {{"ExitBootServices", EFI_INVALID_PARAMETER, 1, 1}}, 2, EFI_LOAD_ERROR, 2, 1},
		{"map fetch fails", {{"GetMemoryMap", EFI_DEVICE_ERROR, 1, 1}}, 0, EFI_LOAD_ERROR, 0, 0},
		{"map record not allocated", {{"AllocatePool", EFI_OUT_OF_RESOURCES, 1, 1}}, 0, EFI_OUT_OF_RESOURCES, 0, 0},
		{"first callback fails", {}, 1, EFI_LOAD_ERROR, 1, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		StubGlobals globals;
		FakeFirmware f;
		inject(f, c.injections);
		callback_log = CallbackLog();
		callback_log.fail_on_run = c.callback_fails_on;
		exit_boot_context context = {};
		context.new_devicetree = 0x1234;

		EXPECT_EQ(leave_boot_services(f.image_handle(), &context, logging_callback), c.expected);
		EXPECT_EQ(callback_log.runs, c.callback_runs);
		EXPECT_EQ(f.call_count("ExitBootServices"), c.exit_calls);
		// The flag follows the attempt, not its success: it must be set even when ExitBootServices
		// fails, because by then the firmware may already be partly shut down.
		EXPECT_EQ(boot_services_exit_started, c.exit_calls > 0 ? 1 : 0);

		boot_memory_map *map = static_cast<boot_memory_map *>(f.table_of(TOVAK_EFI_BOOT_MEMORY_MAP_TABLE_GUID));
		if (c.exit_calls == 0) {
			// Nothing left behind when the firmware may still be used.
			EXPECT_EQ(map, nullptr);
			EXPECT_EQ(f.verify(), "");
			continue;
		}
		// From the first ExitBootServices on, only the map may be read again.
		expect_only_map_reads_from_first_exit(f);
		// Each ExitBootServices follows the capture of the map it is given.
		expect_map_read_before_each_exit(f);
		// The map stays installed for the kernel, read again into the same record.
		ASSERT_NE(map, nullptr);
		EXPECT_EQ(f.pool_type(map), EfiACPIReclaimMemory);
		for (boot_memory_map *seen : callback_log.maps)
			EXPECT_EQ(seen, map);
		// The second read must offer the record's full capacity, since no pool can be allocated
		// any more for a larger map. The last GetMemoryMap in the log is that read, and its detail
		// has to begin with the capacity.
		if (callback_log.runs == 2) {
			std::string reread;
			for (const fake::Call &call : f.calls()) {
				if (call.name == "GetMemoryMap")
					reread = call.detail;
			}
			EXPECT_EQ(reread.find("size=" + std::to_string(map->capacity_bytes) + " "), 0u) << reread;
		}
		// The record is kept on purpose; without this, verify() would report it as pool that was
		// not freed.
		f.left_for_kernel(map);
		EXPECT_EQ(f.verify(), "");
	}
}

TEST(LeaveBootServices, QuiescesPciDmaFirstOnlyWhenAsked)
{
	for (uint8_t flag : {0, 1}) {
		SCOPED_TRACE(flag);
		StubGlobals globals;
		FakeFirmware fw;
		disable_early_pci_dma_flag = flag;
		callback_log = CallbackLog();
		callback_log.fail_on_run = 1;  // stop before the exit, so the next round can run
		exit_boot_context context = {};
		context.new_devicetree = 0x1234;
		leave_boot_services(fw.image_handle(), &context, logging_callback);
		std::vector<std::string> names = fw.call_names();
		// Ends the test on an empty log, as the next line reads entry 0.
		ASSERT_FALSE(names.empty());
		EXPECT_EQ(names[0] == "quiesce_pci_dma", flag == 1);
		EXPECT_EQ(fw.call_count("quiesce_pci_dma"), flag);
		EXPECT_EQ(fw.verify(), "");
	}
}

// --- the runtime buffer

TEST(AllocateRuntimeMapBuffer, HoldsTheWholeMapAsItIsNow)
{
	const struct {
		const char *name;
		const char *fail;
		EFI_STATUS injected;
		EFI_STATUS expected;
	} cases[] = {
		{"allocated", nullptr, 0, EFI_SUCCESS},
		{"size probe fails", "GetMemoryMap", EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
		{"pool fails", "AllocatePool", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FakeFirmware fw;
		if (c.fail)
			fw.fail(c.fail, c.injected);
		// Taken before the call, because the new buffer is itself an allocation and can add a
		// descriptor to the map. The final map may therefore outgrow the buffer, which is the case
		// that runtime_overflow stands for.
		const uint32_t map_bytes = static_cast<uint32_t>(fw.memory_map().size()) * fake::Options().descriptor_size;
		EFI_MEMORY_DESCRIPTOR *buffer = nullptr;
		uint32_t bytes = 0, size = 0, version = 0;
		EXPECT_EQ(allocate_runtime_map_buffer(&buffer, &bytes, &size, &version), c.expected);
		// A failed call must leave no pool behind, so there is nothing to free here.
		if (c.expected != EFI_SUCCESS) {
			EXPECT_EQ(fw.verify(), "");
			continue;
		}
		ASSERT_NE(buffer, nullptr);
		EXPECT_EQ(bytes, map_bytes);
		EXPECT_EQ(fw.pool_size(buffer), map_bytes);
		EXPECT_EQ(fw.pool_type(buffer), EfiLoaderData);
		EXPECT_EQ(size, fake::Options().descriptor_size);
		EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
		// On success the buffer belongs to the caller.
		fw.boot_services()->FreePool(buffer);
		EXPECT_EQ(fw.verify(), "");
	}
}

// --- the virtual map

TEST(EnterRuntimeVirtualMap, VirtualMapOrAllOnes)
{
	// The virtual map is in force only if the firmware was called and agreed. If it refuses, or
	// the copy is incomplete and it is not asked at all, the runtime descriptors get all ones in
	// VirtualStart. With novamap there is no call either, but the physical addresses stay.
	const struct {
		const char *name;
		bool novamap;
		bool overflow;
		EFI_STATUS answer;
		bool called;
		bool all_ones;
	} cases[] = {
		{"taken", false, false, EFI_SUCCESS, true, false},
		{"refused", false, false, EFI_UNSUPPORTED, true, true},
		{"copy incomplete", false, true, EFI_SUCCESS, false, true},
		{"novamap", true, false, EFI_SUCCESS, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		StubGlobals globals;
		FakeFirmware f;
		// SetVirtualAddressMap may be called only after the exit. It also makes verify() below
		// report any boot service or console use by enter_runtime_virtual_map.
		ASSERT_EQ(f.boot_services()->ExitBootServices(f.image_handle(), f.map_key()), EFI_SUCCESS);
		if (c.answer != EFI_SUCCESS)
			f.fail("SetVirtualAddressMap", c.answer);
		// Set ahead of the assignment, which with novamap stores physical addresses and gives a
		// count of 0.
		novamap_flag = c.novamap;

		MapRecord record(kExampleRegions);
		std::vector<uint8_t> runtime(4 * kStride);
		exit_boot_context context = {};
		context.runtime_descriptors = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtime.data());
		context.runtime_capacity = static_cast<uint32_t>(runtime.size());
		ASSERT_EQ(assign_runtime_virtual_addresses(record.map()->descriptors, record.map()->map_bytes, kStride,
							   context.runtime_descriptors, context.runtime_capacity,
							   &context.runtime_count),
			  true);
		context.final_map = record.map();
		// Set by hand: the buffer does hold all 4 copies even in the incomplete row, so the flag
		// alone must keep the firmware from being called.
		context.runtime_overflow = c.overflow;

		enter_runtime_virtual_map(&context, kStride, EFI_MEMORY_DESCRIPTOR_VERSION);
		EXPECT_EQ(f.call_count("SetVirtualAddressMap"), c.called ? 1 : 0);
		if (c.called && c.answer == EFI_SUCCESS) {
			ASSERT_EQ(f.virtual_map().size(), 4u);
			EXPECT_EQ(f.virtual_map_descriptor_size(), kStride);
			for (size_t k = 0; k < 4; ++k)
				EXPECT_EQ(f.virtual_map()[k].VirtualStart, kExampleVirtual[kExampleRuntime[k]]);
		}
		// Looks at the final map, which the kernel reads, and not at the copies given to the
		// firmware. Descriptors without the runtime attribute must keep kUnset in all four rows.
		for (size_t i = 0; i < kExampleRegions.size(); ++i) {
			uint64_t expected = kExampleVirtual[i];
			if (c.novamap && (kExampleRegions[i].attribute & EFI_MEMORY_RUNTIME))
				expected = kExampleRegions[i].start;
			if (c.all_ones && (kExampleRegions[i].attribute & EFI_MEMORY_RUNTIME))
				expected = ~0ull;
			EXPECT_EQ(record.at(i)->VirtualStart, expected) << i;
		}
		EXPECT_EQ(f.verify(), "");
	}
}

}  // namespace

// Firmware memory services and kernel placement, against the fake
// firmware: the memory map record, the page rules, first fit, the kernel
// region, configuration-table lookup, and the image copy and protection.
// Every test ends with the fake's leak check; what stays allocated on
// purpose is declared with left_for_kernel().

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "fake_firmware.h"
#include "fake_payload.h"
#include "uefi/console.h"
#include "uefi/memory_services.h"

namespace {

using fake::FakeFirmware;

// Zeroes the whole record first, so fields not set here, such as the virtual start, hold 0 and not
// stack contents. The default attribute is plain write-back memory without the hot-pluggable bit.
EFI_MEMORY_DESCRIPTOR descriptor(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = EFI_MEMORY_WB)
{
	EFI_MEMORY_DESCRIPTOR d = {};
	d.Type = type;
	d.PhysicalStart = start;
	d.NumberOfPages = pages;
	d.Attribute = attribute;
	return d;
}

// The # flag adds the 0x prefix to nonzero values only: 0x30000 becomes "0x30000" but 0 becomes
// "0". Expected details are compared as text, so this must print addresses just as the fake does.
std::string hex(uint64_t value)
{
	char text[32];
	snprintf(text, sizeof(text), "%#llx", static_cast<unsigned long long>(value));
	return text;
}

// The address is in hex and the page count in decimal: 0x40000000 and 2 give "address=0x40000000
// pages=2".
std::string free_pages_detail(uint32_t address, uint32_t pages)
{
	return "address=" + hex(address) + " pages=" + std::to_string(pages);
}

class MemoryServices : public fake::FirmwareTest {
protected:
	void SetUp() override
	{
		// The log threshold and the decompressed size are globals that outlive a test. They are
		// reset both here and in TearDown, so neither a changed value from elsewhere nor one set
		// by a test carries over.
		log_threshold = LOG_THRESHOLD_DEFAULT;
		fake::set_decompressed_size(fake::kDefaultDecompressedSize);
	}
	void TearDown() override
	{
		log_threshold = LOG_THRESHOLD_DEFAULT;
		fake::set_decompressed_size(fake::kDefaultDecompressedSize);
		// The override replaces the base teardown, so it has to be called by hand or its work
		// would be skipped.
		FirmwareTest::TearDown();
	}
};

// --- fetch_memory_map

TEST_F(MemoryServices, SizingAnswerOtherThanBufferTooSmallAllocatesNothing)
{
	// A sizing call passes no room for the map, so EFI_BUFFER_TOO_SMALL is the one useful answer.
	// Even EFI_SUCCESS counts as a failure here, and each of the three turns into EFI_LOAD_ERROR.
	for (EFI_STATUS answer : {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR}) {
		for (bool install : {false, true}) {
			SCOPED_TRACE(hex(answer) + (install ? " with install" : ""));
			fw.clear_calls();
			fw.fail("GetMemoryMap", answer);
			// The pointer value 1 is only a marker and is never dereferenced. Finding it unchanged
			// shows that the output is not written on failure.
			boot_memory_map *map = reinterpret_cast<boot_memory_map *>(1);
			EXPECT_EQ(fetch_memory_map(&map, install), EFI_LOAD_ERROR);
			EXPECT_EQ(map, reinterpret_cast<boot_memory_map *>(1));
			EXPECT_EQ(fw.call_names(), std::vector<std::string>{"GetMemoryMap"});
		}
	}
}

TEST_F(MemoryServices, CapturedRecordDescribesTheMap)
{
	boot_memory_map *map = nullptr;
	ASSERT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
	ASSERT_TRUE(fw.is_pool(map));
	EXPECT_EQ(fw.pool_type(map), EfiLoaderData);
	EXPECT_FALSE(fw.has_table(TOVAK_EFI_BOOT_MEMORY_MAP_TABLE_GUID));

	// The sizing call saw only the free arena: one descriptor of 48 bytes.
	const uint32_t stride = fake::Options().descriptor_size;
	// One descriptor seen plus the spare room. With 32 spare descriptors of 48 bytes this is 33 *
	// 48 = 1584 bytes, and the pool block adds the 24 bytes ahead of the descriptors, 1608 in all.
	const uint32_t capacity = 1 * stride + MEMORY_MAP_SPARE_DESCRIPTORS * stride;
	EXPECT_EQ(map->capacity_bytes, capacity);
	EXPECT_EQ(fw.pool_size(map), 24 + capacity);
	EXPECT_EQ(map->descriptor_size, stride);
	EXPECT_EQ(map->descriptor_version, EFI_MEMORY_DESCRIPTOR_VERSION);
	EXPECT_EQ(map->map_key, fw.map_key());
	uint32_t reserved;
	// Copied out at byte offset 20, the last four of the 24 bytes before the first descriptor.
	memcpy(&reserved, reinterpret_cast<uint8_t *>(map) + 20, 4);
	EXPECT_EQ(reserved, 0x5a5a5a5au) << "the reserved word is left as the pool held it";

	// The capture already shows the record's own pool.
	const std::vector<EFI_MEMORY_DESCRIPTOR> now = fw.memory_map();
	// map_bytes counts what the capture filled in, while capacity_bytes counts the room. Nothing
	// is allocated between the capture and this second look, so both must list the same
	// descriptors.
	ASSERT_EQ(map->map_bytes, now.size() * stride);
	bool pool_seen = false;
	for (uint32_t i = 0; i < now.size(); ++i) {
		// Entries lie descriptor_size bytes apart, which the firmware may make larger than the C
		// structure. Plain array indexing could therefore read the wrong place, so the accessor is
		// used.
		const EFI_MEMORY_DESCRIPTOR *d = boot_memory_map_descriptor(map, i);
		EXPECT_EQ(d->Type, now[i].Type);
		EXPECT_EQ(d->PhysicalStart, now[i].PhysicalStart);
		EXPECT_EQ(d->NumberOfPages, now[i].NumberOfPages);
		pool_seen |= d->Type == EfiLoaderData && d->PhysicalStart == FakeFirmware::address_of(map);
	}
	EXPECT_TRUE(pool_seen);
	fw.boot_services()->FreePool(map);
}

// A firmware that allocates for its configuration table when one is added.
class GrowingTableFirmware : public FakeFirmware {
public:
	// Changes the memory map in the middle of an installation. A map captured before the table
	// entry was added would then lack this page and carry a stale key.
	EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, VOID *table) override
	{
		// Removing an entry passes a null table and must not allocate. The check on grown limits
		// the growth to one page even if a table is installed again.
		if (table && grown == 0) {
			EFI_PHYSICAL_ADDRESS page;
			EXPECT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page), EFI_SUCCESS);
			grown = static_cast<uint32_t>(page);
		}
		return FakeFirmware::InstallConfigurationTable(guid, table);
	}
	uint32_t grown = 0;
};

// Uses TEST and not the fixture, since it needs its own firmware subclass. It therefore has to run
// verify() itself at the end.
TEST(MemoryMapPublication, InstalledBeforeTheCapture)
{
	GrowingTableFirmware fw;
	boot_memory_map *map = nullptr;
	ASSERT_EQ(fetch_memory_map(&map, true), EFI_SUCCESS);
	// The second GetMemoryMap comes after the installation, so the captured map and its key
	// include whatever the installation allocated.
	EXPECT_EQ(fw.call_names(), (std::vector<std::string>{"GetMemoryMap", "AllocatePool",
							      "InstallConfigurationTable", "GetMemoryMap"}));
	// A record meant for publication is taken from EfiACPIReclaimMemory. Without install the same
	// call uses EfiLoaderData.
	EXPECT_EQ(fw.pool_type(map), EfiACPIReclaimMemory);
	EXPECT_EQ(fw.table_of(TOVAK_EFI_BOOT_MEMORY_MAP_TABLE_GUID), map);

	// Both the record and what the installation allocated are in the map.
	bool record_seen = false, growth_seen = false;
	for (uint32_t i = 0; i < map->map_bytes / map->descriptor_size; ++i) {
		const EFI_MEMORY_DESCRIPTOR *d = boot_memory_map_descriptor(map, i);
		record_seen |= d->Type == EfiACPIReclaimMemory && d->PhysicalStart == FakeFirmware::address_of(map);
		growth_seen |= d->Type == EfiBootServicesData && d->PhysicalStart == fw.grown;
	}
	EXPECT_TRUE(record_seen);
	EXPECT_TRUE(growth_seen);
	// ExitBootServices accepts only the key of the current map, so nothing may change the map
	// after the capture.
	EXPECT_EQ(map->map_key, fw.map_key());

	// Both allocations outlive the test on purpose. They have to be declared before verify(),
	// which would otherwise report them.
	fw.left_for_kernel(map);
	fw.left_for_kernel(fw.grown);
	EXPECT_EQ(fw.verify(), "");
}

TEST_F(MemoryServices, FetchFailuresLeaveNothingBehind)
{
	struct Row {
		const char *label;
		const char *fails;
		// Which call of that name fails, counted from 1. GetMemoryMap is called once for sizing
		// and once for the capture, so 2 hits the capture.
		int nth;
		bool install;
		EFI_STATUS status;
		std::vector<std::string> calls;
	};
	// The call lists fix the order of the cleanup. When the capture fails after an installation,
	// the second InstallConfigurationTable withdraws the entry before FreePool runs; the other
	// order would leave the table pointing at freed memory for a moment. A refused installation
	// has no entry to withdraw.
	const Row rows[] = {
		{"pool refused", "AllocatePool", 1, false, EFI_OUT_OF_RESOURCES, {"GetMemoryMap", "AllocatePool"}},
		{"pool refused, install", "AllocatePool", 1, true, EFI_OUT_OF_RESOURCES,
		 {"GetMemoryMap", "AllocatePool"}},
		{"table refused", "InstallConfigurationTable", 1, true, EFI_OUT_OF_RESOURCES,
		 {"GetMemoryMap", "AllocatePool", "InstallConfigurationTable", "FreePool"}},
		{"capture fails", "GetMemoryMap", 2, false, EFI_DEVICE_ERROR,
		 {"GetMemoryMap", "AllocatePool", "GetMemoryMap", "FreePool"}},
		{"capture fails, install", "GetMemoryMap", 2, true, EFI_DEVICE_ERROR,
		 {"GetMemoryMap", "AllocatePool", "InstallConfigurationTable", "GetMemoryMap",
		  "InstallConfigurationTable", "FreePool"}},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		fw.clear_calls();
		fw.fail(row.fails, row.status, row.nth);
		boot_memory_map *map = nullptr;
		EXPECT_EQ(fetch_memory_map(&map, row.install), row.status);
		EXPECT_EQ(map, nullptr);
		EXPECT_EQ(fw.call_names(), row.calls);
		EXPECT_TRUE(fw.pools().empty());
		EXPECT_FALSE(fw.has_table(TOVAK_EFI_BOOT_MEMORY_MAP_TABLE_GUID));
	}
}

TEST_F(MemoryServices, MapGrowthBeyondTheSpareRoomFails)
{
	// The capture sees the map of the sizing call grown by `growth`
	// descriptors: 32 still fit, 33 do not, and there is no second try.
	struct Row {
		uint32_t growth;
		bool install;
		EFI_STATUS status;
	};
	const Row rows[] = {
		{32, false, EFI_SUCCESS},
		{32, true, EFI_SUCCESS},
		{33, false, EFI_BUFFER_TOO_SMALL},
		{33, true, EFI_BUFFER_TOO_SMALL},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(std::to_string(row.growth) + (row.install ? " with install" : ""));
		// Both counters are captured by reference and live for one row only, so the transform must
		// be cleared before the row ends.
		size_t sized = 0;
		int calls = 0;
		// Runs on each map the firmware reports. The first run belongs to the sizing call and only
		// notes the size; the second belongs to the capture and pads the map.
		fw.map_transform = [&](std::vector<EFI_MEMORY_DESCRIPTOR> &map) {
			if (calls++ == 0) {
				sized = map.size();
				return;
			}
			// Pads up to a total and does not add a fixed number, because the record's own
			// allocation may already have added descriptors. With a sizing answer of 1 and growth
			// 32 the capture sees 33.
			while (map.size() < sized + row.growth)
				map.push_back(descriptor(EfiReservedMemoryType, 0x1000 * map.size(), 1));
		};
		boot_memory_map *map = nullptr;
		EXPECT_EQ(fetch_memory_map(&map, row.install), row.status);
		EXPECT_EQ(fw.call_count("GetMemoryMap"), 2);
		EXPECT_EQ(fw.has_table(TOVAK_EFI_BOOT_MEMORY_MAP_TABLE_GUID), row.install && row.status == EFI_SUCCESS);
		if (map) {
			// At growth 32 the spare room is used to the last byte, which makes this the exact
			// limit.
			EXPECT_EQ(map->map_bytes, map->capacity_bytes);
			// The entry is removed before the pool is freed, so the table never refers to released
			// memory.
			if (row.install)
				fw.boot_services()->InstallConfigurationTable(&TOVAK_EFI_BOOT_MEMORY_MAP_TABLE_GUID, nullptr);
			fw.boot_services()->FreePool(map);
		}
		EXPECT_TRUE(fw.pools().empty());
		fw.map_transform = nullptr;
		fw.clear_calls();
	}
}

// --- page rules

TEST_F(MemoryServices, PagesBelowALimit)
{
	struct Row {
		uint32_t size;
		uint32_t limit;
		uint32_t pages;
		// The top address expected in the firmware call, always the last byte of a page.
		uint32_t highest;
	};
	const uint32_t top = fw.arena_end() - 1;
	// The expected bound is limit + 1 rounded down to a page, minus 1, in 32 bits. For 0x30000000
	// that is 0x30000001, then 0x30000000, then 0x2fffffff. For 0xffffffff the sum wraps to 0 and
	// the subtraction brings back 0xffffffff. For 0xffe the rounding gives 0, with the same
	// result.
	const Row rows[] = {
		{0x1800, 0xffffffff, 2, 0xffffffff},  // the wrap makes it no bound
		{0x1000, 0x30000000, 1, 0x2fffffff},
		{0x1000, 0x2fffffff, 1, 0x2fffffff},
		{0x1001, 0x30000fff, 2, 0x30000fff},
		{1, top, 1, top},
		{0xffffffff, 0xffffffff, 0x100000, 0xffffffff},  // page count without wrap
		{0x1000, 0xffe, 1, 0xffffffff},                  // below one page: no bound
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(hex(row.size) + " below " + hex(row.limit));
		fw.clear_calls();
		// An address of 1 is not page aligned, so it cannot be mistaken for a result.
		uint32_t address = 1;
		EFI_STATUS status = allocate_pages_below(row.size, &address, row.limit);
		// Type 1 is AllocateMaxAddress and memory type 2 is EfiLoaderData.
		EXPECT_EQ(fw.call_details("AllocatePages"),
			  std::vector<std::string>{"type=1 memory_type=2 pages=" + std::to_string(row.pages) +
						   " address=" + hex(row.highest)});
		// The rows don't say whether the request succeeds, since that depends on where the arena
		// lies and how large it is. The request itself is checked above, and either outcome has
		// its own rules here.
		if (status == EFI_SUCCESS) {
			EXPECT_EQ(address % STUB_PAGE_BYTES, 0u);
			// Computed in 64 bits, so a range that ends at 4 GiB does not wrap and pass by
			// accident.
			EXPECT_LE(uint64_t(address) + uint64_t(row.pages) * STUB_PAGE_BYTES - 1, row.highest);
			EXPECT_TRUE(fw.page_allocated(address));
			// Given back with the same byte size, every page goes.
			free_page_range(row.size, address);
			EXPECT_FALSE(fw.page_allocated(address));
		} else {
			EXPECT_EQ(address, 1u);
		}
	}

	fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
	uint32_t address = 7;
	EXPECT_EQ(allocate_pages_below(0x1000, &address, 0xffffffff), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(address, 7u);
}

TEST_F(MemoryServices, FreeOfNothingMakesNoCall)
{
	// Zero bytes round to zero pages, and then the firmware is not asked at all.
	free_page_range(0, 0x12345000);
	EXPECT_TRUE(fw.calls().empty());

	// A failed free is not reported to the caller (nor can it be).
	fw.fail("FreePages", EFI_NOT_FOUND);
	// The page count rounds up just as it does for allocation: 0x1001 bytes are 2 pages.
	free_page_range(0x1001, 0x40000000);
	EXPECT_EQ(fw.call_details("FreePages"), std::vector<std::string>{free_pages_detail(0x40000000, 2)});
}

// --- first fit

// A firmware with a memory map of the test's making; AllocateAddress
// succeeds everywhere except at the refused addresses, takes no memory,
// and every attempt is recorded.
class MapFirmware : public FakeFirmware {
public:
	explicit MapFirmware(const std::vector<EFI_MEMORY_DESCRIPTOR> &map)
	{
		// The map is captured by value, so it stays valid after the constructor argument is gone.
		// It replaces the real map entirely, which lets a row use addresses that no host memory
		// backs.
		map_transform = [map](std::vector<EFI_MEMORY_DESCRIPTOR> &out) { out = map; };
	}
	EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
				 EFI_PHYSICAL_ADDRESS *memory) override
	{
		// Only exact-address requests are simulated; the others still go to the fake's real
		// allocator.
		if (type != AllocateAddress)
			return FakeFirmware::AllocatePages(type, memory_type, pages, memory);
		attempts.push_back(*memory);
		attempt_pages.push_back(pages);
		EXPECT_EQ(memory_type, EfiLoaderData);
		// Success hands out no memory, so the address must not be written to or freed.
		return refused.count(*memory) ? EFI_NOT_FOUND : EFI_SUCCESS;
	}
	std::set<uint64_t> refused;
	std::vector<uint64_t> attempts;
	std::vector<uint32_t> attempt_pages;
};

TEST(FirstFit, Rules)
{
	// Still ordinary write-back memory, so only the extra bit can make the walk pass it over.
	const uint64_t kHotPlug = EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE;
	struct Row {
		const char *label;
		std::vector<EFI_MEMORY_DESCRIPTOR> map;
		// In bytes, rounded up to whole pages. 0xfffff001 rounds to 4 GiB, which is 0 in 32 bits;
		// the page count must still be 0x100000 and not 0, which would fit anywhere.
		uint32_t size;
		uint32_t alignment;
		// The lowest start allowed, applied before alignment: 0x123456 with alignment 0x10000
		// gives 0x130000.
		uint32_t minimum;
		std::set<uint64_t> refused;
		EFI_STATUS status;
		uint32_t address;
		// Each address tried, in order. It stays empty when no range qualifies, which shows that
		// unfit ranges are ruled out before the firmware is asked.
		std::vector<uint64_t> attempts;
		uint32_t pages;
	};
	// Alignment uses up pages of the range: from 0x10001000 to 0x10010000 is 0xf pages, so 0x1f
	// pages leave the 16 needed and 0x1e leave 15. The end of a candidate may equal 4 GiB but not
	// pass it: 0xfff00000 + 0x100000 is exactly 0x100000000 and is taken, while 0x101000 bytes
	// from there are not.
	const Row rows[] = {
		{"map order wins over address",
		 {descriptor(EfiConventionalMemory, 0x80000000, 16), descriptor(EfiConventionalMemory, 0x10000000, 16)},
		 0x1000, 0x1000, 0, {}, EFI_SUCCESS, 0x80000000, {0x80000000}, 1},
		{"other types are skipped",
		 {descriptor(EfiBootServicesData, 0x10000000, 64), descriptor(EfiLoaderData, 0x20000000, 64),
		  descriptor(EfiConventionalMemory, 0x30000000, 64)},
		 0x1000, 0x1000, 0, {}, EFI_SUCCESS, 0x30000000, {0x30000000}, 1},
		{"hot-pluggable memory is never used",
		 {descriptor(EfiConventionalMemory, 0x10000000, 0x40000, kHotPlug),
		  descriptor(EfiConventionalMemory, 0x60000000, 4)},
		 0x4000, 0x1000, 0, {}, EFI_SUCCESS, 0x60000000, {0x60000000}, 4},
		{"too few pages",
		 {descriptor(EfiConventionalMemory, 0x10000000, 1), descriptor(EfiConventionalMemory, 0x20000000, 2)},
		 0x1001, 0x1000, 0, {}, EFI_SUCCESS, 0x20000000, {0x20000000}, 2},
		{"a range below the minimum starts at the minimum, aligned",
		 {descriptor(EfiConventionalMemory, 0x100000, 0x1000)}, 0x1000, 0x10000, 0x123456, {}, EFI_SUCCESS,
		 0x130000, {0x130000}, 1},
		{"a range above the minimum starts at its own start",
		 {descriptor(EfiConventionalMemory, 0x200000, 16)}, 0x1000, 0x1000, 0x100000, {}, EFI_SUCCESS,
		 0x200000, {0x200000}, 1},
		{"alignment moves the candidate within the range",
		 {descriptor(EfiConventionalMemory, 0x10001000, 0x1f)}, 0x10000, 0x10000, 0, {}, EFI_SUCCESS,
		 0x10010000, {0x10010000}, 16},
		{"one page short after alignment",
		 {descriptor(EfiConventionalMemory, 0x10001000, 0x1e)}, 0x10000, 0x10000, 0, {}, EFI_NOT_FOUND, 0,
		 {}, 0},
		{"exact fit", {descriptor(EfiConventionalMemory, 0x10000000, 16)}, 0x10000, 0x1000, 0, {}, EFI_SUCCESS,
		 0x10000000, {0x10000000}, 16},
		{"a start of 0 stays 0", {descriptor(EfiConventionalMemory, 0, 16)}, 0x1000, 0x10000, 0, {},
		 EFI_SUCCESS, 0, {0}, 1},
		{"alignment 0 acts as 4096", {descriptor(EfiConventionalMemory, 0x10000000, 16)}, 0x1000, 0,
		 0x10000801, {}, EFI_SUCCESS, 0x10001000, {0x10001000}, 1},
		{"alignment 1 acts as 4096", {descriptor(EfiConventionalMemory, 0x10000000, 16)}, 0x1000, 1,
		 0x10000801, {}, EFI_SUCCESS, 0x10001000, {0x10001000}, 1},
		{"size 1 is one page", {descriptor(EfiConventionalMemory, 0x10000000, 1)}, 1, 0x1000, 0, {},
		 EFI_SUCCESS, 0x10000000, {0x10000000}, 1},
		{"a refused candidate moves on",
		 {descriptor(EfiConventionalMemory, 0x10000000, 16), descriptor(EfiConventionalMemory, 0x20000000, 16)},
		 0x1000, 0x1000, 0, {0x10000000}, EFI_SUCCESS, 0x20000000, {0x10000000, 0x20000000}, 1},
		{"every candidate refused",
		 {descriptor(EfiConventionalMemory, 0x10000000, 16), descriptor(EfiConventionalMemory, 0x20000000, 16)},
		 0x1000, 0x1000, 0, {0x10000000, 0x20000000}, EFI_NOT_FOUND, 0, {0x10000000, 0x20000000}, 1},
		{"nothing qualifies", {descriptor(EfiConventionalMemory, 0x10000000, 15)}, 0x10000, 0x1000, 0, {},
		 EFI_NOT_FOUND, 0, {}, 0},
		// A bank that straddles 4 GiB: its part below stays usable.
		{"ending at 4 GiB is taken", {descriptor(EfiConventionalMemory, 0xfff00000, 0x200)}, 0x100000, 0x1000,
		 0, {}, EFI_SUCCESS, 0xfff00000, {0xfff00000}, 0x100},
		{"ending past 4 GiB is not",
		 {descriptor(EfiConventionalMemory, 0xfff00000, 0x200), descriptor(EfiConventionalMemory, 0x20000000, 0x200)},
		 0x101000, 0x1000, 0, {}, EFI_SUCCESS, 0x20000000, {0x20000000}, 0x101},
		{"the minimum pushes past 4 GiB", {descriptor(EfiConventionalMemory, 0xfff00000, 0x200)}, 0x100000,
		 0x1000, 0xfff80000, {}, EFI_NOT_FOUND, 0, {}, 0},
		{"memory above 4 GiB is not used",
		 {descriptor(EfiConventionalMemory, 0x100000000ull, 0x1000), descriptor(EfiConventionalMemory, 0x1000, 1)},
		 0x1000, 0x1000, 0, {}, EFI_SUCCESS, 0x1000, {0x1000}, 1},
		{"a size near 4 GiB does not wrap", {descriptor(EfiConventionalMemory, 0, 0x100000)}, 0xfffff001, 0x1000,
		 0, {}, EFI_SUCCESS, 0, {0}, 0x100000},
		{"a size near 4 GiB does not wrap to fit above the minimum", {descriptor(EfiConventionalMemory, 0, 0x100000)},
		 0xfffff001, 0x1000, 0x1000, {}, EFI_NOT_FOUND, 0, {}, 0},
		{"a size near 4 GiB does not fit less", {descriptor(EfiConventionalMemory, 0x1000, 0xfffff)}, 0xfffff001,
		 0x1000, 0, {}, EFI_NOT_FOUND, 0, {}, 0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		// A new firmware for each row, so the attempts and the pool count start from zero.
		MapFirmware fw(row.map);
		fw.refused = row.refused;
		// Zero would not do as a marker, because 0 is a real result in one of the rows. This value
		// is not page aligned and so cannot be one.
		uint32_t address = 0xdeadbeef;
		EXPECT_EQ(allocate_pages_first_fit(row.size, row.alignment, &address, row.minimum), row.status);
		EXPECT_EQ(address, row.status == EFI_SUCCESS ? row.address : 0xdeadbeef);
		EXPECT_EQ(fw.attempts, row.attempts);
		for (uint32_t pages : fw.attempt_pages)
			EXPECT_EQ(pages, row.pages);
		// The map record lived for the walk only.
		EXPECT_EQ(fw.pool_allocations(), 1);
		EXPECT_EQ(fw.verify(), "");
	}
}

TEST_F(MemoryServices, FirstFitWithoutAMap)
{
	// The sizing call fails, so the caller sees EFI_LOAD_ERROR from the map fetch and not the
	// firmware's own status.
	fw.fail("GetMemoryMap", EFI_DEVICE_ERROR);
	uint32_t address = 3;
	EXPECT_EQ(allocate_pages_first_fit(0x1000, 0x1000, &address, 0), EFI_LOAD_ERROR);
	EXPECT_EQ(address, 3u);
	// Without a map there is no candidate, so no page request is made.
	EXPECT_EQ(fw.call_names(), std::vector<std::string>{"GetMemoryMap"});
}

TEST_F(MemoryServices, FirstFitTakesRealPages)
{
	// In the arena, the lowest pages of the one free range.
	uint32_t address = 0;
	// The minimum lies one byte above the arena start, which pushes the candidate up by a whole
	// alignment step of 0x10000.
	ASSERT_EQ(allocate_pages_first_fit(0x3000, 0x10000, &address, fw.arena_start() + 1), EFI_SUCCESS);
	EXPECT_EQ(address, fw.arena_start() + 0x10000);
	// 0x3000 bytes are three pages: the one at offset 0x2000 is the last taken and the one at
	// 0x3000 is the first left free.
	EXPECT_TRUE(fw.page_allocated(address + 0x2000));
	EXPECT_FALSE(fw.page_allocated(address + 0x3000));
	free_page_range(0x3000, address);
}

// --- the kernel region

struct Region {
	// All four start at 1, a value no successful call produces, so the failure test can tell
	// whether any was written.
	uint32_t image_address = 1, image_size = 1, reserve_address = 1, reserve_size = 1;
	EFI_STATUS reserve(FakeFirmware &fw)
	{
		return reserve_kernel_region(&image_address, &image_size, &reserve_address, &reserve_size,
					     &fw.loaded_image(), fw.image_handle());
	}
};

TEST_F(MemoryServices, KernelPlacement)
{
	// a = the allocation start, m = a mod 2 MiB; the arena is 2 MiB
	// aligned and its first m bytes are not free, so first fit takes a
	// at arena start + m.
	struct Row {
		uint32_t m;
		// The base is the 2 MiB boundary at or below a, as long as base + 0x3000 is not below a.
		// At m = 0x3000 that just holds; at m = 0x4000 the base moves up to the next boundary.
		uint32_t kernel_base_offset;  // from arena start
		// The allocation is 8704 pages and the region keeps 8192, so the two trimmed parts add up
		// to 512. At m = 0x4000 the region starts at offset 0x203000, which leaves 0x1ff000 bytes
		// or 511 pages below and 1 above.
		uint32_t pages_below;
		uint32_t pages_above;
		// Whether the console message about a moved base is expected, which happens only when the
		// base lies above the allocation start.
		bool info;
	};
	const Row rows[] = {
		{0, 0, 3, 509, false},
		{0x1000, 0, 2, 510, false},
		{0x3000, 0, 0, 512, false},
		{0x4000, 0x200000, 511, 1, true},
	};
	// The line with the two addresses is a debug message, so the threshold has to be raised for it
	// to appear.
	log_threshold = LOG_THRESHOLD_DEBUG;
	for (const Row &row : rows) {
		SCOPED_TRACE("m = " + hex(row.m));
		const uint32_t a = fw.arena_start() + row.m;
		// Taking the first m bytes out of free memory moves the start of the first fit to the
		// wanted offset.
		if (row.m)
			fw.set_pages(fw.arena_start(), row.m, EfiBootServicesData);
		fw.clear_calls();
		fw.clear_console();

		Region region;
		ASSERT_EQ(region.reserve(fw), EFI_SUCCESS);
		const uint32_t kernel_base = fw.arena_start() + row.kernel_base_offset;
		EXPECT_EQ(region.image_address, kernel_base + 0x8000);
		// The image lies inside the reserved region, so ownership stays with the reserve pair
		// alone. A nonzero size here would make a caller that frees both release the same pages
		// twice.
		EXPECT_EQ(region.image_size, 0u);
		EXPECT_EQ(region.reserve_address, kernel_base + 0x3000);
		EXPECT_EQ(region.reserve_size, 0x2000000u);

		// Type 2 is AllocateAddress, as first fit picks the address itself. 8704 pages are 34 MiB:
		// the 32 MiB region and 2 MiB of slack for alignment.
		EXPECT_EQ(fw.call_details("AllocatePages"),
			  std::vector<std::string>{"type=2 memory_type=2 pages=8704 address=" + hex(a)});
		std::vector<std::string> frees;
		// With m = 0x3000 the region begins right at the allocation start, and an empty part must
		// not lead to a FreePages call.
		if (row.pages_below)
			frees.push_back(free_pages_detail(a, row.pages_below));
		frees.push_back(free_pages_detail(region.reserve_address + 0x2000000, row.pages_above));
		EXPECT_EQ(fw.call_details("FreePages"), frees);

		char text[256];
		std::string expected;
		if (row.info) {
			snprintf(text, sizeof(text), "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\r\n",
				 a, kernel_base);
			expected += text;
		}
		snprintf(text, sizeof(text), "EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\r\n",
			 region.image_address, region.reserve_address);
		expected += text;
		EXPECT_EQ(fw.console_text(), expected);

		// Exactly the region stays allocated: giving it back, as a failed
		// boot does, leaves nothing. The image size of 0 frees nothing.
		EXPECT_TRUE(fw.page_allocated(region.reserve_address));
		EXPECT_TRUE(fw.page_allocated(region.reserve_address + 0x2000000 - 1));
		EXPECT_FALSE(fw.page_allocated(region.reserve_address - 1));
		EXPECT_FALSE(fw.page_allocated(region.reserve_address + 0x2000000));
		fw.clear_calls();
		free_page_range(region.image_size, region.image_address);
		EXPECT_TRUE(fw.calls().empty());
		free_page_range(region.reserve_size, region.reserve_address);
		EXPECT_EQ(fw.verify(), "");
		// The rows share one firmware, so the blocked bytes are made free again for the next row.
		if (row.m)
			fw.set_pages(fw.arena_start(), row.m, EfiConventionalMemory);
	}
}

TEST_F(MemoryServices, RegionGrowsWithTheKernel)
{
	struct Row {
		uint32_t kernel_bytes;
		uint32_t region_bytes;
	};
	// The region is the kernel size rounded up to a page plus 0x5000, but at least 0x2000000.
	// 0x1ffb000 + 0x5000 is exactly 0x2000000; one byte more rounds to 0x1ffc000 and gives
	// 0x2001000.
	const Row rows[] = {
		{0x1ffb000, 0x2000000},  // the largest kernel of the 32 MiB region
		{0x1ffb001, 0x2001000},
		{0x1ffc000, 0x2001000},
		{0x3000000, 0x3005000},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(hex(row.kernel_bytes));
		fake::set_decompressed_size(row.kernel_bytes);
		fw.clear_calls();
		Region region;
		ASSERT_EQ(region.reserve(fw), EFI_SUCCESS);
		EXPECT_EQ(region.reserve_size, row.region_bytes);
		// The 2 MiB of slack stay the same for any kernel size, and all of it is given back: 3
		// pages below and 509 above are 512.
		const uint32_t request = row.region_bytes + 0x200000;
		const uint32_t a = fw.arena_start();
		EXPECT_EQ(fw.call_details("AllocatePages"),
			  std::vector<std::string>{"type=2 memory_type=2 pages=" + std::to_string(request / 4096) +
						   " address=" + hex(a)});
		EXPECT_EQ(fw.call_details("FreePages"),
			  (std::vector<std::string>{free_pages_detail(a, 3),
						    free_pages_detail(a + 0x3000 + row.region_bytes, 509)}));
		// The kernel fits from kernel_destination to the region's end.
		EXPECT_GE(region.reserve_address + region.reserve_size - region.image_address, row.kernel_bytes);
		free_page_range(region.reserve_size, region.reserve_address);
		EXPECT_EQ(fw.verify(), "");
	}
}

TEST_F(MemoryServices, KernelRegionFailures)
{
	struct Row {
		const char *label;
		uint32_t kernel_bytes;
		const char *fails;
		EFI_STATUS injected;
		EFI_STATUS status;
	};
	// A failed map fetch becomes EFI_LOAD_ERROR, while the refused pages keep EFI_NOT_FOUND. With
	// a size of 0xffffffff, rounding and the additions exceed 32 bits, and this must end in
	// EFI_OUT_OF_RESOURCES and not in a small wrapped request.
	const Row rows[] = {
		{"no memory map", fake::kDefaultDecompressedSize, "GetMemoryMap", EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
		{"no room", fake::kDefaultDecompressedSize, "AllocatePages", EFI_NOT_FOUND, EFI_NOT_FOUND},
		{"larger than the arena", 0x4000000, nullptr, 0, EFI_NOT_FOUND},
		{"a region past 4 GiB", 0xffffffff, nullptr, 0, EFI_OUT_OF_RESOURCES},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		fake::set_decompressed_size(row.kernel_bytes);
		fw.clear_console();
		// The last two rows inject nothing; the kernel size alone makes them fail.
		if (row.fails)
			fw.fail(row.fails, row.injected);
		Region region;
		EXPECT_EQ(region.reserve(fw), row.status);
		// The four outputs are written together on success or not at all.
		EXPECT_EQ(region.image_address, 1u);
		EXPECT_EQ(region.image_size, 1u);
		EXPECT_EQ(region.reserve_address, 1u);
		EXPECT_EQ(region.reserve_size, 1u);
		EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
	}
	EXPECT_EQ(fw.page_allocations(), 0);
}

// --- configuration tables

TEST_F(MemoryServices, ConfigurationTableLookup)
{
	EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), nullptr);

	// Only the addresses matter, as distinct table pointers; the values are never read.
	int first, second, other;
	// Differs from the device tree GUID in its last byte only. It is added first, so a lookup that
	// compared fewer than all 16 bytes would return the wrong table.
	const EFI_GUID near_dtb = {EFI_DTB_TABLE_GUID.Data1, EFI_DTB_TABLE_GUID.Data2, EFI_DTB_TABLE_GUID.Data3,
				   {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe1}};
	fw.add_table(near_dtb, &other);
	fw.add_table(EFI_DTB_TABLE_GUID, &first);
	fw.add_table(EFI_DTB_TABLE_GUID, &second);
	// With two entries of the same GUID the earlier one wins.
	EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), &first);
	EXPECT_EQ(find_configuration_table(near_dtb), &other);
	EXPECT_EQ(find_configuration_table(TOVAK_EFI_BOOT_MEMORY_MAP_TABLE_GUID), nullptr);
}

// --- moving an image

TEST_F(MemoryServices, MoveImageRefusesBadArguments)
{
	uint32_t address = fw.arena_start();
	struct Row {
		uint32_t *address;
		uint32_t size;
		uint32_t allocation;
	} rows[] = {{nullptr, 0x1000, 0x1000}, {&address, 0, 0x1000}, {&address, 0x1001, 0x1000}};
	for (const Row &row : rows)
		EXPECT_EQ(move_image_to_usable_memory(row.address, row.size, row.allocation, fw.arena_start(), 0x1000, 0),
			  EFI_INVALID_PARAMETER);
	EXPECT_EQ(address, fw.arena_start());
	EXPECT_TRUE(fw.calls().empty());
}

TEST_F(MemoryServices, MoveImage)
{
	// The image lies in pages of its own; the copy goes to the preferred
	// address when it is free, else to the first fit above the minimum.
	uint32_t image = 0;
	ASSERT_EQ(allocate_pages_below(0x2000, &image, 0xffffffff), EFI_SUCCESS);
	uint8_t *bytes = static_cast<uint8_t *>(FakeFirmware::pointer_to(image));
	// Neighbouring bytes differ by 7, so a copy that is off by one byte fails the comparison.
	for (uint32_t i = 0; i < 0x1800; ++i)
		bytes[i] = static_cast<uint8_t>(i * 7);
	const uint32_t preferred = fw.arena_start() + 0x100000;

	struct Row {
		const char *label;
		uint32_t preferred;
		uint32_t expected;
	};
	// The first preferred address is only 1 MiB aligned although 2 MiB is asked for, so the
	// alignment binds the fallback alone. In the second row the image's own pages are still taken,
	// and the minimum of arena start + 0x1000 rounds up to the next 2 MiB boundary.
	const Row rows[] = {
		{"at the preferred address", preferred, preferred},
		{"preferred address taken", image, fw.arena_start() + 0x200000},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		uint32_t address = image;
		ASSERT_EQ(move_image_to_usable_memory(&address, 0x1800, 0x3000, row.preferred, 0x200000,
						      fw.arena_start() + 0x1000),
			  EFI_SUCCESS);
		EXPECT_EQ(address, row.expected);
		EXPECT_EQ(memcmp(FakeFirmware::pointer_to(address), bytes, 0x1800), 0);
		// The allocation size decides how many pages are taken, not the image size: 0x1800 bytes
		// would need two pages, and this is the third.
		EXPECT_TRUE(fw.page_allocated(address + 0x2000));
		EXPECT_TRUE(fw.page_allocated(image)) << "the old image is not released";
		free_page_range(0x3000, address);
	}
	EXPECT_EQ(fw.console_text(), "");

	fw.clear_calls();
	// A single injected failure would hit only the preferred address and the fallback would
	// succeed, so every request has to fail.
	fw.fail_always("AllocatePages", EFI_OUT_OF_RESOURCES);
	uint32_t address = image;
	EXPECT_EQ(move_image_to_usable_memory(&address, 0x1800, 0x3000, preferred, 0x1000, 0), EFI_NOT_FOUND);
	EXPECT_EQ(address, image);
	EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
	// The first request is for the preferred address, the second for the one first-fit candidate.
	// FreePool gives back the map record even though nothing was found.
	EXPECT_EQ(fw.calls_named({"AllocatePages", "FreePool"}),
		  (std::vector<std::string>{"AllocatePages", "AllocatePages", "FreePool"}));
	free_page_range(0x2000, image);
}

// --- protecting an image's code

struct FakeMemoryAttributes {
	// Has to stay the first member, because get() casts the protocol pointer back to the whole
	// structure.
	EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;
	UINT64 attributes;

	// Records the request as "base+length value" and changes no real protection. When enter()
	// returns true, the status it filled in is returned, which is how an injected failure reaches
	// the caller.
	static EFI_STATUS call(const char *name, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 value)
	{
		char detail[96];
		snprintf(detail, sizeof(detail), "%#llx+%#llx %#llx", static_cast<unsigned long long>(base),
			 static_cast<unsigned long long>(length), static_cast<unsigned long long>(value));
		EFI_STATUS status;
		if (FakeFirmware::current()->enter(name, detail, &status))
			return status;
		return EFI_SUCCESS;
	}
	static EFI_STATUS get(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
			      UINT64 *attributes)
	{
		*attributes = reinterpret_cast<FakeMemoryAttributes *>(self)->attributes;
		// The value is passed as 0 because a query has none, hence the trailing 0 in the expected
		// text.
		return call("Attributes.Get", base, length, 0);
	}
	static EFI_STATUS set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 value)
	{
		// The stored attributes are left alone, so what get() answers depends on the row only.
		return call("Attributes.Set", base, length, value);
	}
	static EFI_STATUS clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
				UINT64 value)
	{
		return call("Attributes.Clear", base, length, value);
	}
};

TEST_F(MemoryServices, ProtectImageCode)
{
	// Region 0x40000000 + 0x30000, code 0x10000 of it.
	const std::string get = "Attributes.Get 0x40000000+0x30000 0";
	// 0x20000 is EFI_MEMORY_RO and 0x4000 is EFI_MEMORY_XP. The code is the first 0x10000 bytes,
	// which leaves data from 0x40010000 with 0x30000 - 0x10000 = 0x20000 bytes.
	const std::string ro = "Attributes.Set 0x40000000+0x10000 0x20000";
	const std::string exec = "Attributes.Clear 0x40000000+0x10000 0x4000";
	const std::string nx = "Attributes.Set 0x40010000+0x20000 0x4000";
	struct Row {
		const char *label;
		bool present;
		uint64_t attributes;
		const char *fails;
		int nth;
		std::vector<std::string> calls;
		std::string console;
	};
	// Read-only comes first for the code, then one further step chosen by the attributes read:
	// clear XP on the code if the region has it, else set XP on the data. Any failure ends the
	// sequence with one warning. The data step is the second Attributes.Set, so its row fails call
	// 2. The 0x80000003 in the message is EFI_UNSUPPORTED with 32-bit status codes.
	const Row rows[] = {
		{"no protocol", false, 0, nullptr, 0, {}, ""},
		{"region executable: data made non-executable", true, EFI_MEMORY_WB, nullptr, 0, {get, ro, nx}, ""},
		{"region non-executable: code made executable", true, EFI_MEMORY_WB | EFI_MEMORY_XP, nullptr, 0,
		 {get, ro, exec}, ""},
		{"attributes unreadable", true, 0, "Attributes.Get", 1, {get},
		 "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x80000003\r\n"},
		{"code stays writable", true, 0, "Attributes.Set", 1, {get, ro},
		 "EFI stub: WARNING: Failed to remap code region read-only\r\n"},
		{"code stays non-executable", true, EFI_MEMORY_XP, "Attributes.Clear", 1, {get, ro, exec},
		 "EFI stub: WARNING: Failed to remap code region executable\r\n"},
		{"data stays executable", true, 0, "Attributes.Set", 2, {get, ro, nx},
		 "EFI stub: WARNING: Failed to remap data region non-executable\r\n"},
	};
	FakeMemoryAttributes attributes = {
		{FakeMemoryAttributes::get, FakeMemoryAttributes::set, FakeMemoryAttributes::clear}, 0};
	const EFI_HANDLE handle = fw.new_handle();
	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		fw.clear_calls();
		fw.clear_console();
		if (row.present)
			fw.install(handle, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &attributes);
		attributes.attributes = row.attributes;
		if (row.fails)
			fw.fail(row.fails, EFI_UNSUPPORTED, row.nth);

		// The range needs no memory behind it, as the fake protocol only records the requests.
		// Failures show up as console warnings and in the calls that no longer follow.
		protect_image_code_region(0x40000000, 0x30000, 0x10000);
		std::vector<std::string> calls;
		// Keeps only the protocol's own calls, those that begin with the 11 characters of
		// "Attributes.". The lookup is counted separately below.
		for (const fake::Call &c : fw.calls()) {
			if (c.name.compare(0, 11, "Attributes.") == 0)
				calls.push_back(c.name + " " + c.detail);
		}
		EXPECT_EQ(calls, row.calls);
		EXPECT_EQ(fw.call_count("LocateProtocol"), 1);
		EXPECT_EQ(fw.console_text(), row.console);
		// Removed after each row, so that a row without the protocol would really find none.
		if (row.present)
			fw.uninstall(handle, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID);
	}
}

}  // namespace

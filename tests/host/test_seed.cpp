// The entropy seed table: which sources fill it and in which order, what
// is merged from a table of an earlier stage, and what every failure
// prints, returns and leaves. Every pool that held seed bytes is checked
// to be wiped when it is freed (fake_rng.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efi/runtime_services.h"
#include "efi/tovak_tables.h"
#include "fake_firmware.h"
#include "fake_rng.h"
#include "uefi/console.h"
#include "uefi/seed.h"

namespace {

const std::u16string kRandomSeed = u"RandomSeed";
const EFI_GUID &kSeedGuid = TOVAK_EFI_ENTROPY_SEED_TABLE_GUID;
constexpr uint32_t kVarAttributes =
	EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

const std::string kAllocFailed = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string kNothing = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const std::string kRetaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

std::vector<uint8_t> pattern(size_t n, uint8_t first)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; ++i)
		v[i] = static_cast<uint8_t>(first + 3 * i);
	return v;
}

enum class RngKind { absent, raw, default_only, failing };

// What a case starts from.
struct Sources {
	RngKind rng;
	uint32_t variable_bytes;   // 0: no "RandomSeed"
	int64_t previous_bytes;    // -1: no previous table
};

// One machine: the firmware with the seed sources of a case.
struct Machine {
	explicit Machine(const Sources &s) : wipe(fw)
	{
		log_threshold = LOG_THRESHOLD_DEFAULT;
		if (s.rng != RngKind::absent) {
			rng.raw_supported = s.rng != RngKind::default_only;
			if (s.rng == RngKind::failing)
				rng.answer = EFI_DEVICE_ERROR;
			fw.install(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, &rng.protocol);
		}
		variable = pattern(s.variable_bytes, 0x07);
		if (s.variable_bytes)
			fw.set_variable(kRandomSeed, kSeedGuid, kVarAttributes, variable);
		if (s.previous_bytes >= 0) {
			const uint32_t size = static_cast<uint32_t>(s.previous_bytes);
			VOID *pool;
			EXPECT_EQ(fw.AllocatePool(EfiACPIReclaimMemory, 4 + size, &pool), EFI_SUCCESS);
			previous = static_cast<entropy_seed_table *>(pool);
			previous->seed_size = size;
			previous_bytes = pattern(size, 0x41);
			std::copy(previous_bytes.begin(), previous_bytes.end(), previous->seed_bytes);
			fw.add_table(kSeedGuid, previous);
			wipe.previous(previous);
		}
	}

	// The installed table (left for the kernel), or NULL.
	const entropy_seed_table *installed()
	{
		const void *table = fw.table_of(kSeedGuid);
		if (table)
			fw.left_for_kernel(table);
		return static_cast<const entropy_seed_table *>(table);
	}

	// A previous table that is still a pool is the test's to leave.
	bool previous_untouched()
	{
		if (!previous || !fw.is_pool(previous))
			return false;
		fw.left_for_kernel(previous);
		return previous->seed_size == previous_bytes.size() &&
		       std::equal(previous_bytes.begin(), previous_bytes.end(), previous->seed_bytes);
	}

	fake::FakeFirmware fw;
	fake::SeedWipeCheck wipe;
	fake::Rng rng;
	std::vector<uint8_t> variable;
	entropy_seed_table *previous = nullptr;
	std::vector<uint8_t> previous_bytes;
};

std::vector<uint8_t> seed_of(const entropy_seed_table *table)
{
	return std::vector<uint8_t>(table->seed_bytes, table->seed_bytes + table->seed_size);
}

}  // namespace

TEST(Seed, NoSourceMakesNoTable)
{
	for (int64_t previous : {int64_t(-1), int64_t(16)}) {
		SCOPED_TRACE(previous < 0 ? "alone" : "with a previous table");
		Machine m({RngKind::absent, 0, previous});
		m.fw.clear_calls();
		EXPECT_EQ(install_entropy_seed_table(), EFI_NOT_FOUND);
		EXPECT_EQ(m.fw.call_count("AllocatePool"), 0);
		EXPECT_EQ(m.fw.call_count("InstallConfigurationTable"), 0);
		EXPECT_EQ(m.fw.console_text(), "");
		EXPECT_EQ(m.fw.table_of(kSeedGuid), m.previous);
		if (m.previous) {
			EXPECT_TRUE(m.previous_untouched());
		}
		EXPECT_EQ(m.fw.verify(), "");
	}
}

// Each source in its place: the RNG's 32 bytes, then the variable's, then
// the previous table's, packed from offset 4.
TEST(Seed, SourcesInOrder)
{
	struct Case {
		const char *label;
		Sources sources;
		std::vector<std::string> asked;
		bool rng_counts;
		bool previous_merged;
	};
	const Case cases[] = {
		{"RNG alone", {RngKind::raw, 0, -1}, {"raw"}, true, false},
		{"default algorithm after the raw one is refused", {RngKind::default_only, 0, -1},
		 {"raw", "default"}, true, false},
		{"a failing RNG is not retried", {RngKind::failing, 20, -1}, {"raw"}, false, false},
		{"variable alone", {RngKind::absent, 7, -1}, {}, false, false},
		{"all three, previous of 512", {RngKind::raw, 16, 512}, {"raw"}, true, true},
		{"previous of 513 is not merged", {RngKind::raw, 0, 513}, {"raw"}, true, false},
		{"previous of 0 bytes", {RngKind::raw, 0, 0}, {"raw"}, true, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		Machine m(c.sources);
		ASSERT_EQ(install_entropy_seed_table(), EFI_SUCCESS);
		const entropy_seed_table *table = m.installed();
		ASSERT_NE(table, nullptr);
		EXPECT_EQ(m.rng.algorithms_asked, c.asked);
		EXPECT_EQ(m.fw.pool_type(table), EfiACPIReclaimMemory);
		const uint32_t rng_room = c.sources.rng == RngKind::absent ? 0 : 32;
		const uint32_t merged = c.previous_merged ? m.previous_bytes.size() : 0;
		EXPECT_EQ(m.fw.pool_size(table), 4 + rng_room + c.sources.variable_bytes + merged);

		std::vector<uint8_t> expected;
		if (c.rng_counts)
			expected = m.rng.handed_out;
		expected.insert(expected.end(), m.variable.begin(), m.variable.end());
		if (c.previous_merged)
			expected.insert(expected.end(), m.previous_bytes.begin(), m.previous_bytes.end());
		EXPECT_EQ(seed_of(table), expected);
		EXPECT_FALSE(m.fw.has_variable(kRandomSeed, kSeedGuid));
		EXPECT_EQ(m.fw.console_text(), "");
		if (c.previous_merged) {
			EXPECT_FALSE(m.fw.is_pool(m.previous)) << "the merged table was not freed";
			EXPECT_EQ(m.wipe.checked(), 1);
		} else if (m.previous) {
			// Neither wiped nor freed: only no longer installed.
			EXPECT_TRUE(m.previous_untouched());
		}
		EXPECT_EQ(m.fw.verify(), "");
	}
}

// "RandomSeed" counts only once it is deleted: read but not deleted, its
// bytes are wiped from the table and it stays for the next boot.
TEST(Seed, VariableThatCannotBeDeletedContributesNothing)
{
	Machine m({RngKind::raw, 24, -1});
	m.fw.fail("SetVariable", EFI_WRITE_PROTECTED);
	ASSERT_EQ(install_entropy_seed_table(), EFI_SUCCESS);
	const entropy_seed_table *table = m.installed();
	ASSERT_NE(table, nullptr);
	EXPECT_EQ(seed_of(table), m.rng.handed_out);
	EXPECT_EQ(m.fw.pool_size(table), 4u + 32 + 24);
	EXPECT_EQ(std::vector<uint8_t>(table->seed_bytes + 32, table->seed_bytes + 56), std::vector<uint8_t>(24));
	EXPECT_EQ(m.fw.variable(kRandomSeed, kSeedGuid), m.variable);
	EXPECT_EQ(m.fw.calls_named({"GetVariable", "SetVariable"}),
		  (std::vector<std::string>{"GetVariable", "GetVariable", "SetVariable"}));
	EXPECT_EQ(m.fw.console_text(), "");
	EXPECT_EQ(m.fw.verify(), "");
}

// Every way of ending without a new table: the messages, the status, and
// what is left.
TEST(Seed, Failures)
{
	struct Case {
		const char *label;
		Sources sources;
		const char *fail_call;
		int fail_nth;
		EFI_STATUS fail_status;
		EFI_STATUS result;
		std::string console;
		bool variable_left;
	};
	const Case cases[] = {
		{"allocation fails", {RngKind::raw, 8, -1}, "AllocatePool", 1, EFI_OUT_OF_RESOURCES,
		 EFI_OUT_OF_RESOURCES, kAllocFailed, true},
		{"allocation fails beside an unmerged previous table", {RngKind::raw, 0, 513}, "AllocatePool", 1,
		 EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, kAllocFailed + kRetaining, false},
		{"a previous table and a failing RNG", {RngKind::failing, 0, 64}, nullptr, 0, 0,
		 EFI_DEVICE_ERROR, kNothing + kRetaining, false},
		{"the variable cannot be read", {RngKind::absent, 8, -1}, "GetVariable", 2, EFI_DEVICE_ERROR,
		 EFI_DEVICE_ERROR, kNothing, true},
		{"the variable is the last failure", {RngKind::failing, 8, -1}, "SetVariable", 1,
		 EFI_WRITE_PROTECTED, EFI_WRITE_PROTECTED, kNothing, true},
		{"installation fails", {RngKind::raw, 8, 100}, "InstallConfigurationTable", 1,
		 EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, kNothing + kRetaining, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		Machine m(c.sources);
		if (c.fail_call)
			m.fw.fail(c.fail_call, c.fail_status, c.fail_nth);
		const int pools_before = m.fw.pool_allocations();
		EXPECT_EQ(install_entropy_seed_table(), c.result);
		EXPECT_EQ(m.fw.console_text(), c.console);
		EXPECT_EQ(m.fw.has_variable(kRandomSeed, kSeedGuid), c.variable_left);
		EXPECT_EQ(m.fw.table_of(kSeedGuid), m.previous);
		if (m.previous) {
			EXPECT_TRUE(m.previous_untouched());
		}
		// A pool that was allocated was wiped and freed.
		EXPECT_EQ(m.wipe.checked(), m.fw.pool_allocations() - pools_before);
		EXPECT_EQ(m.fw.verify(), "");
	}
}

// The sizes add up with saturation: a variable that claims nearly 4 GiB
// makes the allocation ask for 0xffffffff bytes, which fails.
TEST(Seed, SizeSaturates)
{
	struct HugeVariable : fake::FakeFirmware {
		EFI_STATUS GetVariable(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *size, VOID *) override
		{
			*size = 0xfffffff0u;
			return EFI_BUFFER_TOO_SMALL;
		}
	} fw;
	fake::Rng rng;
	log_threshold = LOG_THRESHOLD_DEFAULT;
	fw.install(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, &rng.protocol);
	EXPECT_EQ(install_entropy_seed_table(), EFI_OUT_OF_RESOURCES);
	ASSERT_EQ(fw.call_count("AllocatePool"), 1);
	for (const fake::Call &call : fw.calls()) {
		if (call.name == "AllocatePool") {
			EXPECT_EQ(call.detail, "type=9 size=4294967295");
		}
	}
	EXPECT_EQ(fw.console_text(), kAllocFailed);
	EXPECT_EQ(fw.verify(), "");
}

TEST(Seed, RngGetBytesUsesTheDefaultAlgorithm)
{
	Machine m({RngKind::default_only, 0, -1});
	uint8_t buffer[12] = {};
	EXPECT_EQ(rng_get_bytes(sizeof(buffer), buffer), EFI_SUCCESS);
	EXPECT_EQ(m.rng.algorithms_asked, std::vector<std::string>{"default"});
	EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 12), m.rng.handed_out);
	m.fw.uninstall(m.fw.image_handle(), EFI_RNG_PROTOCOL_GUID);
	EXPECT_EQ(m.fw.verify(), "");
}

TEST(Seed, RngGetBytesWithoutRng)
{
	Machine m({RngKind::absent, 0, -1});
	uint8_t buffer[4] = {};
	EXPECT_EQ(rng_get_bytes(sizeof(buffer), buffer), EFI_NOT_FOUND);
	EXPECT_EQ(m.fw.verify(), "");
}

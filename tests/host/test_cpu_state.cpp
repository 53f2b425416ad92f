// The processor-state table and the LPAE check: the mode report, the
// record the kernel finds, and the refusal of a processor without long
// descriptors.

#include <gtest/gtest.h>

#include <string>

#include "efi/tovak_tables.h"
#include "fake_cpu_registers.h"
#include "fake_firmware.h"
#include "uefi/console.h"
#include "uefi/cpu_state.h"

namespace {

// Compared byte for byte with the console, hence the "\r\n". It follows the mode line, which is
// printed for refused processors too.
const char lpae_refused[] = "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n";

class CpuState : public fake::FirmwareTest {
protected:
	void SetUp() override { log_threshold = LOG_THRESHOLD_DEFAULT; }
	// The global outlives each test's firmware, so it is cleared here for the next test. That
	// comes last because the lines above still need it: a record that is still a live pool has to
	// be marked as the kernel's before the base class tears down.
	void TearDown() override
	{
		if (installed_boot_cpu_state && fw.is_pool(installed_boot_cpu_state))
			fw.left_for_kernel(installed_boot_cpu_state);
		FirmwareTest::TearDown();
		installed_boot_cpu_state = nullptr;
	}
	// Looks the record up by GUID, the way the kernel finds it, and not through the stub's own
	// pointer.
	boot_cpu_state *table() const
	{
		return static_cast<boot_cpu_state *>(fw.table_of(TOVAK_EFI_BOOT_CPU_STATE_TABLE_GUID));
	}
};

}  // namespace

TEST(CpuStateCheck, ModesAndMemoryModels)
{
	// The low five bits of cpsr choose the mode: 0x1a is HYP (0xfa & 0x1f = 0x1a), and the other
	// values here, even 0x1df and 0x1d0, report as SVC. Bit 0 of that mode's control register is
	// the MMU; the first three rows give the two registers opposite bits, so reading the wrong one
	// shows. Only the low four bits of id_mmfr0 count: 5, 6 and 7 pass, 0, 3, 4, 8 and 15 are
	// refused, and 0x50 fails because its low digit is 0.
	const struct {
		uint32_t cpsr;
		uint32_t sctlr;
		uint32_t hsctlr;
		uint32_t id_mmfr0;
		const char *report;  // after "Entering in "
		EFI_STATUS status;
	} cases[] = {
		{0x600001da, 0x00c5187c, 0x30c5187d, 0x10201105, "HYP mode with MMU enabled", EFI_SUCCESS},
		{0x600001da, 0x00c5187d, 0x30c5187c, 0x10201105, "HYP mode with MMU disabled", EFI_SUCCESS},
		{0x600001d3, 0x00c5187c, 0x30c5187d, 0x10201105, "SVC mode with MMU disabled", EFI_SUCCESS},
		{0x600001d3, 0x00c5187d, 0x00000000, 0x10201105, "SVC mode with MMU enabled", EFI_SUCCESS},
		{0x600001df, 0x00000001, 0x00000000, 0x00000005, "SVC mode with MMU enabled", EFI_SUCCESS},
		{0x000001d0, 0x00000000, 0x00000000, 0x00000006, "SVC mode with MMU disabled", EFI_SUCCESS},
		{0x000000fa, 0x00000000, 0x00000001, 0x00000007, "HYP mode with MMU enabled", EFI_SUCCESS},
		{0x600001d3, 0x00000001, 0x00000000, 0xfffffff5, "SVC mode with MMU enabled", EFI_SUCCESS},
		{0x600001d3, 0x00000001, 0x00000000, 0x10201103, "SVC mode with MMU enabled", EFI_UNSUPPORTED},
		{0x600001d3, 0x00000001, 0x00000000, 0x00000004, "SVC mode with MMU enabled", EFI_UNSUPPORTED},
		{0x600001d3, 0x00000001, 0x00000000, 0x00000008, "SVC mode with MMU enabled", EFI_UNSUPPORTED},
		{0x600001d3, 0x00000001, 0x00000000, 0x0000000f, "SVC mode with MMU enabled", EFI_UNSUPPORTED},
		{0x600001d3, 0x00000001, 0x00000000, 0x00000000, "SVC mode with MMU enabled", EFI_UNSUPPORTED},
		{0x600001d3, 0x00000001, 0x00000000, 0x00000050, "SVC mode with MMU enabled", EFI_UNSUPPORTED},
	};
	log_threshold = LOG_THRESHOLD_DEFAULT;
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << "cpsr " << c.cpsr << " id_mmfr0 " << c.id_mmfr0);
		fake::FakeFirmware fw;
		fake::cpu.cpsr = c.cpsr;
		fake::cpu.sctlr = c.sctlr;
		fake::cpu.hsctlr = c.hsctlr;
		fake::cpu.id_mmfr0 = c.id_mmfr0;

		EXPECT_EQ(check_cpu_and_install_state_table(), c.status);
		std::string console = std::string("EFI stub: Entering in ") + c.report + "\r\n";
		if (c.status != EFI_SUCCESS)
			console += lpae_refused;
		EXPECT_EQ(fw.console_text(), console);
		// HSCTLR is accessible from HYP mode but not from SVC mode, where reading it on real
		// hardware would trap as undefined.
		EXPECT_EQ(fake::cpu.hsctlr_reads_outside_hyp, 0);

		auto *table = static_cast<boot_cpu_state *>(fw.table_of(TOVAK_EFI_BOOT_CPU_STATE_TABLE_GUID));
		if (c.status == EFI_SUCCESS) {
			ASSERT_NE(table, nullptr);
			EXPECT_EQ(table, installed_boot_cpu_state);
			EXPECT_EQ(fw.pool_type(table), EfiLoaderData);
			EXPECT_EQ(fw.pool_size(table), 16u);
			// Worked out from cpsr again, so the saved register is checked independently of the
			// printed mode.
			const bool hyp = (c.cpsr & 0x1f) == 0x1a;
			EXPECT_EQ(table->cpsr_at_entry, c.cpsr);
			EXPECT_EQ(table->sctlr_at_entry, hyp ? c.hsctlr : c.sctlr);
			// Zeroed, though the firmware's pool held other bytes.
			EXPECT_EQ(table->cpsr_at_handoff, 0u);
			EXPECT_EQ(table->sctlr_at_handoff, 0u);
			// The record stays allocated on success; unless marked, verify() would count it as a
			// leak.
			fw.left_for_kernel(table);
		} else {
			EXPECT_EQ(table, nullptr);
			EXPECT_FALSE(fw.has_table(TOVAK_EFI_BOOT_CPU_STATE_TABLE_GUID));
			EXPECT_EQ(installed_boot_cpu_state, nullptr);
		}
		EXPECT_EQ(fw.verify(), "");
		installed_boot_cpu_state = nullptr;
	}
}

TEST_F(CpuState, HandoffFillsTheLastTwoWords)
{
	fake::cpu.cpsr = 0x600001d3;
	fake::cpu.sctlr = 0x00c5187d;
	ASSERT_EQ(check_cpu_and_install_state_table(), EFI_SUCCESS);
	boot_cpu_state *state = table();
	ASSERT_NE(state, nullptr);
	// Drops the calls made by the installation, so the empty list below speaks for the handoff
	// alone.
	fw.clear_calls();

	// After the exit, in HYP mode with the HYP MMU off: HSCTLR is recorded.
	fake::cpu.cpsr = 0x200001da;
	// SCTLR still holds 0x00c5187d, so finding this value shows that the mode is read afresh at
	// handoff, not remembered from entry.
	fake::cpu.hsctlr = 0x30c50838;
	record_cpu_state_before_handoff();
	EXPECT_EQ(state->cpsr_at_entry, 0x600001d3u);
	EXPECT_EQ(state->sctlr_at_entry, 0x00c5187du);
	EXPECT_EQ(state->cpsr_at_handoff, 0x200001dau);
	EXPECT_EQ(state->sctlr_at_handoff, 0x30c50838u);
	EXPECT_TRUE(fw.calls().empty()) << "no firmware service after the exit";

	// A second call overwrites the handoff words, and back in SVC mode it takes SCTLR although
	// HSCTLR keeps its old value.
	fake::cpu.cpsr = 0x600001d3;
	fake::cpu.sctlr = 0x00c50078;
	record_cpu_state_before_handoff();
	EXPECT_EQ(state->cpsr_at_handoff, 0x600001d3u);
	EXPECT_EQ(state->sctlr_at_handoff, 0x00c50078u);
	EXPECT_EQ(fake::cpu.hsctlr_reads_outside_hyp, 0);
}

TEST_F(CpuState, AllocationFailure)
{
	fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(check_cpu_and_install_state_table(), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(fw.console_text(), "EFI stub: Entering in SVC mode with MMU enabled\r\n"
				     "EFI stub: ERROR: allocate_pool() failed\r\n");
	EXPECT_EQ(fw.call_count("InstallConfigurationTable"), 0);
	// The record is allocated before the LPAE check, so a failed allocation is reported without
	// the processor's memory model being looked at.
	EXPECT_EQ(fake::cpu.id_mmfr0_reads, 0);
}

TEST_F(CpuState, InstallationFailure)
{
	fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(check_cpu_and_install_state_table(), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(fw.console_text(), "EFI stub: Entering in SVC mode with MMU enabled\r\n"
				     "EFI stub: ERROR: install_configuration_table() failed\r\n");
	// The firmware never took the record, so the stub still owns it and has to free it and clear
	// its pointer.
	EXPECT_EQ(fw.call_count("FreePool"), 1);
	EXPECT_FALSE(fw.has_table(TOVAK_EFI_BOOT_CPU_STATE_TABLE_GUID));
	EXPECT_EQ(installed_boot_cpu_state, nullptr);
}

TEST_F(CpuState, RefusalRemovesTheTableBeforeFreeing)
{
	fake::cpu.id_mmfr0 = 3;
	EXPECT_EQ(check_cpu_and_install_state_table(), EFI_UNSUPPORTED);
	// The second InstallConfigurationTable call is the removal. It has to precede FreePool, or the
	// firmware's table list would for a time point to freed memory.
	EXPECT_EQ(fw.calls_named({"AllocatePool", "InstallConfigurationTable", "FreePool"}),
		  (std::vector<std::string>{"AllocatePool", "InstallConfigurationTable",
					    "InstallConfigurationTable", "FreePool"}));
	EXPECT_FALSE(fw.has_table(TOVAK_EFI_BOOT_CPU_STATE_TABLE_GUID));
}

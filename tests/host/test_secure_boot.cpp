// The Secure Boot state from the three variables: each rule of the
// decision, which variables it reads, and what it prints.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/runtime_services.h"
#include "efi/tovak_tables.h"
#include "fake_firmware.h"
#include "uefi/console.h"
#include "uefi/secure_boot.h"

namespace {

// A variable of one or two bytes, or an absent one (size 0).
struct Var {
	uint8_t size;
	uint8_t bytes[2];
	uint32_t attributes;

	// Only the first size bytes count; the padding byte that one() adds never reaches the
	// firmware.
	std::vector<uint8_t> data() const { return std::vector<uint8_t>(bytes, bytes + size); }
};

Var one(uint8_t value, uint32_t attributes)
{
	return {1, {value, 0}, attributes};
}

Var two(uint8_t first, uint8_t second, uint32_t attributes)
{
	return {2, {first, second}, attributes};
}

constexpr uint32_t kNv = EFI_VARIABLE_NON_VOLATILE;
// Without kNv the variable is volatile, and that difference alone decides whether a MokSBStateRT
// of 1 is believed.
constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Size 0 makes the test skip set_variable, so the firmware has no such variable, rather than an
// empty one.
const Var absent = {0, {0, 0}, 0};

const char enabled[] = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char unknown[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

}  // namespace

// The read counts fix the order SecureBoot, SetupMode, MokSBStateRT. A missing or unreadable
// SecureBoot ends the query after one read. SecureBoot 0 or SetupMode 1 ends it after two, and
// only then is MokSBStateRT asked for. It turns the answer to disabled only when it is volatile,
// one byte long and exactly 1.
TEST(SecureBoot, Decision)
{
	const struct {
		const char *label;
		Var secure_boot;
		Var setup_mode;
		Var mok;
		secure_boot_state state;
		const char *console;
		int reads;  // GetVariable calls
	} cases[] = {
		{"no SecureBoot", absent, one(1, kNv | kBsRt), one(1, kBsRt), SECURE_BOOT_DISABLED, "", 1},
		{"SecureBoot of two bytes", two(1, 0, kNv | kBsRt), absent, absent, SECURE_BOOT_UNKNOWN, unknown, 1},
		{"SecureBoot 0", one(0, kNv | kBsRt), absent, absent, SECURE_BOOT_DISABLED, "", 2},
		{"SecureBoot 0, SetupMode 0", one(0, kNv | kBsRt), one(0, kBsRt), absent, SECURE_BOOT_DISABLED, "", 2},
		{"setup mode", one(1, kNv | kBsRt), one(1, kBsRt), absent, SECURE_BOOT_DISABLED, "", 2},
		{"SetupMode 2 is no setup mode", one(1, kNv | kBsRt), one(2, kBsRt), absent, SECURE_BOOT_ENABLED,
		 enabled, 3},
		{"no SetupMode counts as 0", one(1, kNv | kBsRt), absent, absent, SECURE_BOOT_ENABLED, enabled, 3},
		{"SetupMode of two bytes counts as 0", one(1, kNv | kBsRt), two(1, 1, kBsRt), absent,
		 SECURE_BOOT_ENABLED, enabled, 3},
		{"SecureBoot 0xff counts as on", one(0xff, kNv | kBsRt), one(0, kBsRt), absent, SECURE_BOOT_ENABLED,
		 enabled, 3},
		{"volatile MokSBStateRT 1", one(1, kNv | kBsRt), one(0, kBsRt), one(1, kBsRt), SECURE_BOOT_DISABLED,
		 "", 3},
		{"non-volatile MokSBStateRT 1", one(1, kNv | kBsRt), one(0, kBsRt), one(1, kNv | kBsRt),
		 SECURE_BOOT_ENABLED, enabled, 3},
		{"MokSBStateRT 2", one(1, kNv | kBsRt), one(0, kBsRt), one(2, kBsRt), SECURE_BOOT_ENABLED, enabled, 3},
		{"MokSBStateRT 0", one(1, kNv | kBsRt), one(0, kBsRt), one(0, kBsRt), SECURE_BOOT_ENABLED, enabled, 3},
		{"MokSBStateRT of two bytes", one(1, kNv | kBsRt), one(0, kBsRt), two(1, 0, kBsRt),
		 SECURE_BOOT_ENABLED, enabled, 3},
	};
	// This is a global that other tests may leave changed, and the expected console text depends
	// on it.
	log_threshold = LOG_THRESHOLD_DEFAULT;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// A new firmware for each row keeps variables, console text and call counts from carrying
		// over.
		fake::FakeFirmware fw;
		if (c.secure_boot.size)
			fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot.attributes, c.secure_boot.data());
		if (c.setup_mode.size)
			fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode.attributes, c.setup_mode.data());
		if (c.mok.size)
			fw.set_variable(u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, c.mok.attributes, c.mok.data());
		// The shim's variable under the global GUID is not the shim's.
		fw.set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, kBsRt, {1});

		// If the query used the wrong GUID, it would find the volatile 1 set just above, and rows
		// such as "no SetupMode counts as 0" would come out disabled.
		EXPECT_EQ(query_secure_boot_state(), c.state);
		EXPECT_EQ(fw.console_text(), c.console);
		EXPECT_EQ(fw.call_count("GetVariable"), c.reads);
		for (const fake::Call &call : fw.calls()) {
			if (call.name == "GetVariable") {
				// Each read offers a one-byte buffer, which is why a two-byte variable counts as a
				// failed read and not as its first byte.
				EXPECT_NE(call.detail.find("size=1"), std::string::npos) << call.detail;
			}
		}
		EXPECT_EQ(fw.verify(), "");
	}
}

TEST(SecureBoot, ReadFailures)
{
	const struct {
		const char *label;
		// Holds the name of the firmware call that is made to fail, not the name of a variable.
		const char *variable;
		EFI_STATUS status;
		secure_boot_state state;
		const char *console;
	} cases[] = {
		{"SecureBoot unreadable", "GetVariable", EFI_DEVICE_ERROR, SECURE_BOOT_UNKNOWN, unknown},
		{"SecureBoot not found", "GetVariable", EFI_NOT_FOUND, SECURE_BOOT_DISABLED, ""},
	};
	log_threshold = LOG_THRESHOLD_DEFAULT;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		fake::FakeFirmware fw;
		// SecureBoot is present and 1, so the forced status alone leads to the expected state:
		// "not found" means disabled, while another error means unknown and is reported.
		fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, kNv | kBsRt, {1});
		fw.fail(c.variable, c.status);
		EXPECT_EQ(query_secure_boot_state(), c.state);
		EXPECT_EQ(fw.console_text(), c.console);
		// Either failure ends the query at once, before SetupMode is read.
		EXPECT_EQ(fw.call_count("GetVariable"), 1);
	}

	// A failing read of SetupMode counts as 0, of MokSBStateRT as absent.
	fake::FakeFirmware fw;
	fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, kNv | kBsRt, {1});
	fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, kBsRt, {1});
	fw.set_variable(u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, kBsRt, {1});
	// Fails calls 2 and 3, the reads of SetupMode and MokSBStateRT. Both variables hold 1, and
	// either one, if read, would give disabled, so the enabled result shows that both failures
	// were ignored.
	fw.fail("GetVariable", EFI_DEVICE_ERROR, 2, 2);
	EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_ENABLED);
	// The exact match also shows that the two failed reads print nothing.
	EXPECT_EQ(fw.console_text(), enabled);
}

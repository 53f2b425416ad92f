// The key wait on the console clock: the timer it sets, the events it
// waits on, each firmware failure, and the timer closed on every path
// that created it (the fixture's leak check).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/efi.h"
#include "fake_console_input.h"
#include "fake_firmware.h"
#include "uefi/key_wait.h"

using fake::FirmwareTest;

namespace {

class KeyWait : public FirmwareTest {
protected:
	fake::ConsoleClock clock{fw};
	EFI_INPUT_KEY key = {0xeeee, 0xeeee};
};

}  // namespace

TEST_F(KeyWait, KeyBeforeTheTimeOut)
{
	clock.key_at(250000, EFI_INPUT_KEY{0, u'q'});
	EXPECT_EQ(wait_for_key_or_timeout(500000, &key), EFI_SUCCESS);
	EXPECT_EQ(key.UnicodeChar, u'q');
	EXPECT_EQ(clock.now(), 250000u);
	EXPECT_EQ(fw.last_timer_type(), TimerRelative);
	EXPECT_EQ(fw.last_timer_trigger(), 5000000u);
	EXPECT_EQ(fw.calls_named({"CreateEvent", "SetTimer", "WaitForEvent", "ConIn.ReadKeyStroke", "CloseEvent"}),
		  (std::vector<std::string>{"CreateEvent", "SetTimer", "WaitForEvent", "ConIn.ReadKeyStroke",
					    "CloseEvent"}));
	EXPECT_EQ(fw.calls()[0].detail, "type=0x80000000 tpl=0 notify=no");
	EXPECT_EQ(fw.console_text(), "");
}

TEST_F(KeyWait, WaitsOnTheKeyEventFirstThenTheTimer)
{
	std::vector<EFI_EVENT> waited;
	fw.wait_hook = [&](UINTN count, EFI_EVENT *events) {
		waited.assign(events, events + count);
		return UINTN(1);
	};
	EXPECT_EQ(wait_for_key_or_timeout(1, &key), EFI_TIMEOUT);
	ASSERT_EQ(waited.size(), 2u);
	EXPECT_EQ(waited[0], fw.table()->ConIn->WaitForKey);
	EXPECT_NE(waited[1], waited[0]);
	EXPECT_EQ(key.UnicodeChar, 0xeeee) << "a time-out reads no key";
	EXPECT_EQ(fw.call_count("ConIn.ReadKeyStroke"), 0);
}

TEST_F(KeyWait, TimeOutCountsInHundredNanosecondsOver64Bits)
{
	EXPECT_EQ(wait_for_key_or_timeout(0xffffffffu, &key), EFI_TIMEOUT);
	EXPECT_EQ(fw.last_timer_trigger(), 42949672950ull);
	EXPECT_EQ(clock.now(), 0xffffffffull);
	EXPECT_EQ(fw.stalled_microseconds(), 0u);
}

TEST_F(KeyWait, FailuresReturnTheFirstFailingStatus)
{
	const struct {
		const char *failing;
		EFI_STATUS status;
		bool closed;
	} cases[] = {
		{"CreateEvent", EFI_OUT_OF_RESOURCES, false},
		{"SetTimer", EFI_INVALID_PARAMETER, true},
		{"WaitForEvent", EFI_UNSUPPORTED, true},
		{"ConIn.ReadKeyStroke", EFI_DEVICE_ERROR, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.failing);
		fw.clear_calls();
		clock.key_at(clock.now(), EFI_INPUT_KEY{0, u'k'});
		fw.fail(c.failing, c.status);
		EXPECT_EQ(wait_for_key_or_timeout(10000000, &key), c.status);
		EXPECT_EQ(fw.call_count("CloseEvent"), c.closed ? 1 : 0);
		// A key the failed wait did not take is read here, so that the
		// next case starts with none waiting.
		EFI_INPUT_KEY rest;
		while (fw.ReadKeyStroke(&rest) == EFI_SUCCESS) {
		}
	}
	EXPECT_EQ(fw.console_text(), "");
}

TEST_F(KeyWait, WithoutConInNothingIsCalled)
{
	fw.remove_con_in();
	EXPECT_EQ(wait_for_key_or_timeout(10000000, &key), EFI_UNSUPPORTED);
	EXPECT_EQ(fw.calls().size(), 0u);
	EXPECT_EQ(clock.now(), 0u);
}

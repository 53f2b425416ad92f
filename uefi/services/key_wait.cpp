// Waiting for a key stroke with a time-out: the console's key event and a
// one-shot firmware timer, waited on together. The timer has no
// notification function, so nothing runs behind the wait's back.

#include "efi/boot_services.h"
#include "uefi/firmware.h"
#include "uefi/key_wait.h"

namespace {

// The firmware's timer counts in units of 100 ns.
constexpr uint64_t timer_units_per_us = 10;

}  // namespace

extern "C" EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY *key)
{
	EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = system_table->ConIn;
	if (!con_in)
		return EFI_UNSUPPORTED;
	EFI_BOOT_SERVICES *bs = system_table->BootServices;

	EFI_EVENT timer = nullptr;
	EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
	if (EFI_ERROR(status))
		return status;

	status = bs->SetTimer(timer, TimerRelative, microseconds * timer_units_per_us);
	if (!EFI_ERROR(status)) {
		EFI_EVENT events[2] = {con_in->WaitForKey, timer};
		UINTN signalled = 0;
		status = bs->WaitForEvent(2, events, &signalled);
		if (!EFI_ERROR(status))
			status = signalled != 0 ? EFI_TIMEOUT : con_in->ReadKeyStroke(con_in, key);
	}
	bs->CloseEvent(timer);
	return status;
}

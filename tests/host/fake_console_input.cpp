// The console clock of the key-wait tests (fake_console_input.h).

#include "fake_console_input.h"

namespace fake {

ConsoleClock::ConsoleClock(FakeFirmware &fw) : fw_(fw)
{
	fw_.wait_hook = [this](UINTN count, EFI_EVENT *events) { return wait(count, events); };
}

ConsoleClock::~ConsoleClock()
{
	fw_.wait_hook = nullptr;
}

UINTN ConsoleClock::wait(UINTN count, EFI_EVENT *events)
{
	++waits_;
	UINTN key_index = count, timer_index = count;
	for (UINTN i = 0; i < count; ++i) {
		if (events[i] == fw_.key_event())
			key_index = i;
		else if (timer_index == count)
			timer_index = i;
	}
	// A last SetTimer of TimerCancel counts as no timer at all, so then only a key can end the
	// wait.
	bool timer = timer_index < count && fw_.last_timer_type() != TimerCancel;
	// The trigger is in 100 ns units and this clock in microseconds: 10000000 becomes 1000000, one
	// second from now.
	uint64_t deadline = now() + fw_.last_timer_trigger() / 10;
	// A key due exactly at the deadline beats the timer.
	if (key_index < count && !keys_.empty() && (!timer || keys_.front().first <= deadline)) {
		if (keys_.front().first > now())
			waited_ += keys_.front().first - now();
		fw_.push_key(keys_.front().second);
		keys_.pop_front();
		return key_index;
	}
	if (!timer) {
		fw_.misuse("WaitForEvent that no key and no timer ever ends");
		return 0;
	}
	// Stalled time is taken off because now() adds it back, which leaves now() exactly at the
	// deadline.
	waited_ = deadline - fw_.stalled_microseconds();
	return timer_index;
}

}  // namespace fake

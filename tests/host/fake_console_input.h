// A clock for the host tests of the key wait. Attached to a FakeFirmware,
// it answers WaitForEvent on the console's WaitForKey and a timer as time
// would: a key that comes before the timer's expiry signals WaitForKey (and
// is then waiting in ConIn), otherwise the timer expires. Keys come at the
// times the test chooses; the timer expires the last SetTimer's 100 ns
// count after the wait begins. Stall and the waits advance the same clock.
// No test ever waits for real.

#ifndef TOVAK_TESTS_FAKE_CONSOLE_INPUT_H
#define TOVAK_TESTS_FAKE_CONSOLE_INPUT_H

#include <cstdint>
#include <deque>
#include <utility>

#include "fake_firmware.h"

namespace fake {

class ConsoleClock {
public:
	explicit ConsoleClock(FakeFirmware &fw);
	~ConsoleClock();
	ConsoleClock(const ConsoleClock &) = delete;
	ConsoleClock &operator=(const ConsoleClock &) = delete;

	// A key stroke that reaches ConIn at `at` microseconds on this clock.
	void key_at(uint64_t at, EFI_INPUT_KEY key) { keys_.push_back({at, key}); }
	// Microseconds passed: in waits and in Stall.
	uint64_t now() const { return waited_ + fw_.stalled_microseconds(); }
	uint64_t waited() const { return waited_; }
	int waits() const { return waits_; }

private:
	UINTN wait(UINTN count, EFI_EVENT *events);

	FakeFirmware &fw_;
	std::deque<std::pair<uint64_t, EFI_INPUT_KEY>> keys_;
	uint64_t waited_ = 0;
	int waits_ = 0;
};

}  // namespace fake

#endif

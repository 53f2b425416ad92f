// Fakes of the two measurement protocols for the host tests: each records
// the HashLogExtendEvent calls it gets (the hashed range and a copy of the
// event record) and answers with the status a test sets. Install one on a
// handle of the fake firmware to offer it to the stub.

#ifndef TOVAK_TESTS_FAKE_MEASUREMENT_H
#define TOVAK_TESTS_FAKE_MEASUREMENT_H

#include <cstdint>
#include <vector>

#include "efi/cc_measurement.h"
#include "efi/tcg2.h"
#include "fake_firmware.h"

namespace fake {

struct EventLogService;

struct Extend {
	uint64_t flags;
	uint64_t address;
	uint64_t length;
	std::vector<uint8_t> event;  // Size bytes of the record
	bool event_was_pool;         // the record lay in a live pool of the firmware
};

// The protocol table comes first, so the This pointer is the fake.
struct Tcg2 {
	EFI_TCG2_PROTOCOL protocol;
	EFI_STATUS answer = EFI_SUCCESS;
	std::vector<Extend> extends;
	// What GetEventLog answers, when a test offers a log (fake_event_log.h).
	EventLogService *event_log = nullptr;

	Tcg2();
};

struct CcMeasurement {
	EFI_CC_MEASUREMENT_PROTOCOL protocol;
	EFI_STATUS answer = EFI_SUCCESS;
	EFI_STATUS map_answer = EFI_SUCCESS;
	EFI_CC_MR_INDEX register_index = 2;  // what MapPcrToMrIndex gives
	std::vector<uint32_t> mapped_pcrs;
	std::vector<Extend> extends;
	EventLogService *event_log = nullptr;

	CcMeasurement();
};

}  // namespace fake

#endif

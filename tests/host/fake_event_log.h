// The event logs of the measurement protocol fakes (fake_measurement.h):
// what GetEventLog answers for each format, and builders of the firmware's
// log structures (crypto-agile and format-1 events, the "Spec ID Event03"
// header event, the final-events table).

#ifndef TOVAK_TESTS_FAKE_EVENT_LOG_H
#define TOVAK_TESTS_FAKE_EVENT_LOG_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fake_measurement.h"

namespace fake {

struct LogAnswer {
	EFI_STATUS status = EFI_SUCCESS;
	uint64_t location = 0;
	uint64_t last_entry = 0;
	BOOLEAN truncated = 0;
};

// GetEventLog of a format missing from `answers` fails with
// EFI_INVALID_PARAMETER. Calls are logged as "Tcg2.GetEventLog" or
// "Cc.GetEventLog" with "format=N".
struct EventLogService {
	std::map<uint32_t, LogAnswer> answers;
	std::vector<uint32_t> formats_asked;
};

void serve_event_log(Tcg2 &tcg2, EventLogService &service);
void serve_event_log(CcMeasurement &cc, EventLogService &service);

typedef std::vector<uint8_t> Bytes;
// {algorithm identifier, digest size} entries of a header event.
typedef std::vector<std::pair<uint16_t, uint16_t>> Algorithms;
extern const Algorithms kSha1Sha256;

// The header event of a crypto-agile log: 32 + 37 bytes with two
// algorithms. algorithm_count, when not -1, replaces the list's length in
// numberOfAlgorithms.
Bytes spec_id_header(const Algorithms &algorithms, const std::string &signature = "Spec ID Event03",
		     int64_t algorithm_count = -1);
// A TCG_PCR_EVENT2 with one digest (filled with the pcr number) per
// identifier and data_size bytes of data.
Bytes event2(uint32_t pcr, uint32_t type, const Algorithms &digests, uint32_t data_size);
// A format-1 TCG_PCR_EVENT with data_size bytes of data.
Bytes pcr_event(uint32_t pcr, uint32_t type, uint32_t data_size);
// EFI_TCG2_FINAL_EVENTS_TABLE: the count, then the events.
Bytes final_events_table(uint64_t number_of_events, const std::vector<Bytes> &events);

Bytes join(const std::vector<Bytes> &parts);

}  // namespace fake

#endif

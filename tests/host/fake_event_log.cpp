// Event logs of the measurement protocol fakes (fake_event_log.h).

#include "fake_event_log.h"

#include <algorithm>
#include <cstring>

namespace fake {

namespace {

void put32(Bytes &b, uint32_t v)
{
	// Low byte first whatever the host's byte order: 0x00000002 is stored as 02 00 00 00.
	for (int i = 0; i < 4; ++i)
		b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put16(Bytes &b, uint16_t v)
{
	b.push_back(static_cast<uint8_t>(v));
	b.push_back(static_cast<uint8_t>(v >> 8));
}

// Shared by both protocols' GetEventLog. The firmware fake's enter() comes first and may end the
// call with a status of its own; after that the service's answer for the format decides. The three
// outputs are written only when that answer is not an error, so a caller's variables keep their
// values on each failure path.
EFI_STATUS answer(EventLogService *service, const char *name, uint32_t format, EFI_PHYSICAL_ADDRESS *location,
		  EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated)
{
	EFI_STATUS status;
	if (FakeFirmware::current()->enter(name, "format=" + std::to_string(format), &status))
		return status;
	if (!service) {
		FakeFirmware::current()->misuse(std::string(name) + " of a protocol that offers no log");
		return EFI_UNSUPPORTED;
	}
	// Recorded before the lookup, so formats that end up refused are listed too.
	service->formats_asked.push_back(format);
	auto it = service->answers.find(format);
	if (it == service->answers.end())
		return EFI_INVALID_PARAMETER;
	if (EFI_ERROR(it->second.status))
		return it->second.status;
	*location = it->second.location;
	*last_entry = it->second.last_entry;
	*truncated = it->second.truncated;
	return it->second.status;
}

EFI_STATUS tcg2_get_event_log(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
			      EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated)
{
	// The cast from the protocol pointer back to its Tcg2 holds only while the protocol is the
	// first member.
	return answer(reinterpret_cast<Tcg2 *>(self)->event_log, "Tcg2.GetEventLog", format, location, last_entry,
		      truncated);
}

EFI_STATUS cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_CC_EVENT_LOG_FORMAT format,
			    EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated)
{
	return answer(reinterpret_cast<CcMeasurement *>(self)->event_log, "Cc.GetEventLog", format, location,
		      last_entry, truncated);
}

}  // namespace

const Algorithms kSha1Sha256 = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}};

// Only the address of the service is kept, so it must outlive every GetEventLog call made through
// this protocol.
void serve_event_log(Tcg2 &tcg2, EventLogService &service)
{
	tcg2.event_log = &service;
	tcg2.protocol.GetEventLog = tcg2_get_event_log;
}

void serve_event_log(CcMeasurement &cc, EventLogService &service)
{
	cc.event_log = &service;
	cc.protocol.GetEventLog = cc_get_event_log;
}

Bytes spec_id_header(const Algorithms &algorithms, const std::string &signature, int64_t algorithm_count)
{
	Bytes data(16, 0);
	// At most 15 bytes are copied into the 16 zeroed ones, so the signature field stays
	// NUL-terminated.
	std::memcpy(data.data(), signature.data(), std::min<size_t>(signature.size(), 15));
	put32(data, 0);                // platformClass
	data.push_back(0);             // specVersionMinor
	data.push_back(2);             // specVersionMajor
	data.push_back(0);             // specErrata
	data.push_back(1);             // uintnSize, in UINT32 units
	// A negative count means the true one; any other value is written as it is, so a header can
	// claim more or fewer algorithms than the entries that follow.
	put32(data, algorithm_count < 0 ? static_cast<uint32_t>(algorithms.size())
					: static_cast<uint32_t>(algorithm_count));
	for (const auto &a : algorithms) {
		put16(data, a.first);
		put16(data, a.second);
	}
	data.push_back(0);             // vendorInfoSize
	// The data is built first because its size goes in front of it. With kSha1Sha256 it is 28 + 2
	// * 4 + 1 = 37 bytes, and the whole event 32 + 37 = 69.
	Bytes event;
	put32(event, 0);
	put32(event, EV_NO_ACTION);
	event.insert(event.end(), 20, 0);
	put32(event, static_cast<uint32_t>(data.size()));
	event.insert(event.end(), data.begin(), data.end());
	return event;
}

Bytes event2(uint32_t pcr, uint32_t type, const Algorithms &digests, uint32_t data_size)
{
	Bytes event;
	put32(event, pcr);
	put32(event, type);
	put32(event, static_cast<uint32_t>(digests.size()));
	// No digest length is stored, so a reader must know each algorithm's size to find the next
	// field. With kSha1Sha256 the event takes 12 + 22 + 34 + 4 = 72 bytes plus its data.
	for (const auto &d : digests) {
		put16(event, d.first);
		event.insert(event.end(), d.second, static_cast<uint8_t>(pcr));
	}
	put32(event, data_size);
	for (uint32_t i = 0; i < data_size; ++i)
		event.push_back(static_cast<uint8_t>('a' + i % 26));
	return event;
}

Bytes pcr_event(uint32_t pcr, uint32_t type, uint32_t data_size)
{
	Bytes event;
	put32(event, pcr);
	put32(event, type);
	// One fixed 20-byte digest without an algorithm id; the + 1 keeps PCR 0's digest from being
	// all zeros.
	event.insert(event.end(), 20, static_cast<uint8_t>(pcr + 1));
	put32(event, data_size);
	event.insert(event.end(), data_size, 0x33);
	return event;
}

Bytes final_events_table(uint64_t number_of_events, const std::vector<Bytes> &events)
{
	Bytes table;
	// Two 64-bit fields, each written as two words, low word first: the version, 1, then the event
	// count. The count is not checked against events, so a table can announce a number that its
	// contents do not match.
	put32(table, 1);
	put32(table, 0);
	put32(table, static_cast<uint32_t>(number_of_events));
	put32(table, static_cast<uint32_t>(number_of_events >> 32));
	Bytes all = join(events);
	table.insert(table.end(), all.begin(), all.end());
	return table;
}

Bytes join(const std::vector<Bytes> &parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

}  // namespace fake

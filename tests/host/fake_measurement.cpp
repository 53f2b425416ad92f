// The measurement protocol fakes (fake_measurement.h).

#include "fake_measurement.h"

#include <cstring>

namespace fake {

namespace {

// Records measurement calls and answers them with a status held in the fake. The callbacks preset
// status from the fake and pass it to enter, which can replace it; the call is then recorded
// whatever the status has become. The event is copied during the call, so a test can inspect it
// after the caller has released its memory.
Extend record(uint64_t flags, uint64_t address, uint64_t length, const void *event)
{
	Extend e{flags, address, length, {}, false};
	FakeFirmware *fw = FakeFirmware::current();
	e.event_was_pool = fw && fw->is_pool(event);
	// The record starts with its own 32-bit size, which covers these four bytes too: a size of 20
	// copies 20 bytes from the start. memcpy reads it without needing alignment.
	uint32_t size;
	std::memcpy(&size, event, sizeof(size));
	const uint8_t *bytes = static_cast<const uint8_t *>(event);
	e.event.assign(bytes, bytes + size);
	return e;
}

EFI_STATUS tcg2_hash_log_extend(EFI_TCG2_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS address,
				UINT64 length, EFI_TCG2_EVENT *event)
{
	Tcg2 *fake = reinterpret_cast<Tcg2 *>(self);
	EFI_STATUS status = fake->answer;
	FakeFirmware::current()->enter("Tcg2.HashLogExtendEvent", "", &status);
	fake->extends.push_back(record(flags, address, length, event));
	return status;
}

EFI_STATUS cc_hash_log_extend(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT64 flags,
			      EFI_PHYSICAL_ADDRESS address, UINT64 length, EFI_CC_EVENT *event)
{
	CcMeasurement *fake = reinterpret_cast<CcMeasurement *>(self);
	EFI_STATUS status = fake->answer;
	FakeFirmware::current()->enter("Cc.HashLogExtendEvent", "", &status);
	fake->extends.push_back(record(flags, address, length, event));
	return status;
}

EFI_STATUS cc_map_pcr(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT32 pcr, EFI_CC_MR_INDEX *index)
{
	CcMeasurement *fake = reinterpret_cast<CcMeasurement *>(self);
	EFI_STATUS status = fake->map_answer;
	FakeFirmware::current()->enter("Cc.MapPcrToMrIndex", "", &status);
	fake->mapped_pcrs.push_back(pcr);
	// On an error *index stays as the caller left it, though the PCR is already recorded.
	if (!EFI_ERROR(status))
		*index = fake->register_index;
	return status;
}

}  // namespace

Tcg2::Tcg2()
{
	// Table entries not set below stay null.
	std::memset(&protocol, 0, sizeof(protocol));
	protocol.HashLogExtendEvent = tcg2_hash_log_extend;
}

CcMeasurement::CcMeasurement()
{
	std::memset(&protocol, 0, sizeof(protocol));
	protocol.HashLogExtendEvent = cc_hash_log_extend;
	protocol.MapPcrToMrIndex = cc_map_pcr;
}

}  // namespace fake

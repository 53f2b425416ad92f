// The measurement log table: a copy of the firmware's event log (TCG2, or
// the confidential-computing protocol's) for the kernel, with the bytes of
// the events that the firmware's final-events table already counts, so
// that the kernel can tell which of those the copy holds.
//
// The firmware's log structures are packed and read byte by byte, at any
// alignment.

#include "uefi/measurement_log.h"

#include <string.h>

#include "efi/cc_measurement.h"
#include "efi/tcg2.h"
#include "efi/tovak_tables.h"
#include "uefi/console.h"
#include "uefi/firmware.h"
#include "uefi/memory_services.h"

namespace {

constexpr uint64_t four_gib = 1ull << 32;

uint16_t read_u16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t read_u32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
	       (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t read_u64(const uint8_t *p)
{
	return read_u32(p) | (static_cast<uint64_t>(read_u32(p + 4)) << 32);
}

const uint8_t *at_address(uint64_t address)
{
	return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
}

// Offsets in the first event of a log (a TCG_PCR_EVENT whose data is the
// TCG_EfiSpecIDEventStruct).
constexpr uint32_t header_digest = offsetof(TCG_PCR_EVENT, Digest);
constexpr uint32_t header_event_size = offsetof(TCG_PCR_EVENT, EventSize);
constexpr uint32_t header_data = sizeof(TCG_PCR_EVENT);
constexpr uint32_t header_algorithm_count = header_data + offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms);
constexpr uint32_t header_algorithms = header_data + sizeof(TCG_EfiSpecIDEventStruct);
static_assert(header_algorithm_count == 56 && header_algorithms == 60, "header event layout");

// The number of algorithms of a valid "Spec ID Event03" header event, else 0.
uint32_t header_algorithm_total(const uint8_t *header)
{
	if (read_u32(header + offsetof(TCG_PCR_EVENT, PCRIndex)) != 0 ||
	    read_u32(header + offsetof(TCG_PCR_EVENT, EventType)) != EV_NO_ACTION)
		return 0;
	for (uint32_t i = 0; i < sizeof(TCG_PCR_EVENT::Digest); ++i) {
		if (header[header_digest + i] != 0)
			return 0;
	}
	if (memcmp(header + header_data, TCG_SPEC_ID_EVENT03_SIGNATURE,
		   sizeof(TCG_SPEC_ID_EVENT03_SIGNATURE)) != 0)
		return 0;
	const uint32_t algorithms = read_u32(header + header_algorithm_count);
	// The algorithm list must lie inside the header event: a longer one
	// would have the walk read past it.
	const uint64_t list_end = sizeof(TCG_EfiSpecIDEventStruct) +
				  static_cast<uint64_t>(algorithms) * sizeof(TCG_EfiSpecIdEventAlgorithmSize);
	if (list_end > read_u32(header + header_event_size))
		return 0;
	return algorithms;
}

// The size of the crypto-agile event at event, judged against the log's
// header event, in 64 bits as the firmware's values give it; 0 for an
// event that the header's algorithms do not describe and for the end
// marker (type 0 with no data).
uint64_t crypto_agile_event_size(const uint8_t *event, const uint8_t *header)
{
	const uint32_t algorithms = header_algorithm_total(header);
	if (algorithms == 0 || read_u32(event + offsetof(TCG_PCR_EVENT2_HEAD, DigestCount)) != algorithms)
		return 0;
	uint64_t offset = sizeof(TCG_PCR_EVENT2_HEAD);
	for (uint32_t i = 0; i < algorithms; ++i) {
		const uint16_t id = read_u16(event + offset);
		offset += sizeof(uint16_t);
		uint32_t j = 0;
		const uint8_t *entry = header + header_algorithms;
		while (j < algorithms && read_u16(entry + offsetof(TCG_EfiSpecIdEventAlgorithmSize, algorithmId)) != id) {
			++j;
			entry += sizeof(TCG_EfiSpecIdEventAlgorithmSize);
		}
		if (j == algorithms)
			return 0;
		offset += read_u16(entry + offsetof(TCG_EfiSpecIdEventAlgorithmSize, digestSize));
	}
	const uint32_t data_size = read_u32(event + offset);
	if (read_u32(event + offsetof(TCG_PCR_EVENT2_HEAD, EventType)) == EV_PREBOOT_CERT && data_size == 0)
		return 0;
	return offset + sizeof(uint32_t) + data_size;
}

// The bytes of the events that the final-events table counts; the sum
// stops at the first event that the rule rejects, and at one that could
// not lie in 32-bit memory.
uint32_t final_events_total(const EFI_TCG2_FINAL_EVENTS_TABLE *final_events, const uint8_t *header)
{
	const uint8_t *table = reinterpret_cast<const uint8_t *>(final_events);
	const uint64_t number = read_u64(table + offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents));
	if (number == 0)
		return 0;
	const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(number));
	const uint8_t *event = table + sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);
	uint32_t total = 0;
	for (int32_t i = 0; i < count; ++i) {
		const uint64_t size = crypto_agile_event_size(event, header);
		if (size == 0 || size >= four_gib)
			break;
		total += static_cast<uint32_t>(size);
		event += size;
	}
	return total;
}

}  // namespace

extern "C" void copy_event_log_to_table(uint32_t log_format, uint64_t location, uint64_t last_entry,
					uint8_t truncated, const EFI_TCG2_FINAL_EVENTS_TABLE *final_events)
{
	// Whether the firmware had to drop events changes nothing of the copy.
	(void)truncated;
	EFI_BOOT_SERVICES *bs = system_table->BootServices;

	// The firmware's two addresses are 64-bit: the log must lie below
	// 4 GiB, and a last entry below the location is no log at all.
	if (location >= four_gib)
		return;
	uint64_t log_size = 0;
	if (last_entry != 0) {
		if (last_entry >= four_gib || last_entry < location)
			return;
		const uint8_t *last = at_address(last_entry);
		log_size = last_entry - location;
		if (log_format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
			log_size += sizeof(TCG_PCR_EVENT) + read_u32(last + offsetof(TCG_PCR_EVENT, EventSize));
		else
			log_size += crypto_agile_event_size(last, at_address(location));
		if (location + log_size > four_gib ||
		    log_size + MEASUREMENT_LOG_EXTRA_BYTES > UINT32_MAX)
			return;
	}
	const uint32_t pool_bytes = static_cast<uint32_t>(log_size) + MEASUREMENT_LOG_EXTRA_BYTES;

	measurement_log_table *record;
	EFI_STATUS status = bs->AllocatePool(EfiACPIReclaimMemory, pool_bytes, reinterpret_cast<VOID **>(&record));
	if (EFI_ERROR(status)) {
		log_printf(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
		return;
	}

	const uint32_t final_events_bytes =
		final_events ? final_events_total(final_events, at_address(location)) : 0;

	memset(record, 0, pool_bytes);
	record->log_size = static_cast<uint32_t>(log_size);
	record->final_events_bytes = final_events_bytes;
	record->log_format = static_cast<uint8_t>(log_format);
	memcpy(record->log_bytes, at_address(location), static_cast<uint32_t>(log_size));

	status = bs->InstallConfigurationTable(&TOVAK_EFI_MEASUREMENT_LOG_TABLE_GUID, record);
	if (EFI_ERROR(status))
		bs->FreePool(record);
}

extern "C" void install_measurement_log_table(void)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	EFI_PHYSICAL_ADDRESS location = 0;
	EFI_PHYSICAL_ADDRESS last_entry = 0;
	BOOLEAN truncated = 0;
	const EFI_TCG2_FINAL_EVENTS_TABLE *final_events = nullptr;
	uint32_t log_format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;

	EFI_TCG2_PROTOCOL *tcg2 = nullptr;
	EFI_STATUS status = bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&tcg2));
	if (!EFI_ERROR(status) && tcg2) {
		status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry,
					   &truncated);
		if (!EFI_ERROR(status) && location != 0) {
			final_events = static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(
				find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
		} else {
			// A TPM 1.2 log has no final-events table.
			location = 0;
			last_entry = 0;
			truncated = 0;
			status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location,
						   &last_entry, &truncated);
			if (EFI_ERROR(status))
				return;
			log_format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
		}
	} else {
		EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
		status = bs->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr,
					    reinterpret_cast<VOID **>(&cc));
		if (EFI_ERROR(status) || !cc)
			return;
		status = cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
		final_events = static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(
			find_configuration_table(EFI_CC_FINAL_EVENTS_TABLE_GUID));
		if (EFI_ERROR(status))
			return;
	}

	if (location == 0)
		return;
	copy_event_log_to_table(log_format, location, last_entry, truncated, final_events);
}

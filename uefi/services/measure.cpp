// Tagged measurements into PCR 9. The event record is built in a pool of
// its own for the one call and freed whatever the firmware answered; a
// confidential-computing firmware gets the same record with PCR 9 mapped to
// one of its measurement registers.

#include <string.h>

#include "efi/cc_measurement.h"
#include "efi/tcg2.h"
#include "uefi/console.h"
#include "uefi/firmware.h"
#include "uefi/measure.h"

namespace {

// Both events extend PCR 9.
constexpr uint32_t measurement_pcr = 9;

}  // namespace

extern "C" {
const tagged_event_entry tagged_event_descriptor[2] = {
	{measurement_pcr, INITRD_EVENT_TAG, sizeof("Tovak initrd"), "Tovak initrd"},
	{measurement_pcr, LOAD_OPTIONS_EVENT_TAG, sizeof("LOADED_IMAGE::LoadOptions"),
	 "LOADED_IMAGE::LoadOptions"},
};
}

namespace {

// The record's fixed part: the TCG2 (or CC) event head, then the head of
// the TCG_PCClientTaggedEvent; the description follows.
struct __attribute__((packed)) tagged_event_head {
	EFI_TCG2_EVENT event;
	TCG_PCClientTaggedEvent tagged;
};
static_assert(sizeof(tagged_event_head) == 26, "tagged event record layout");

uint32_t saturating_add(uint32_t a, uint32_t b)
{
	uint32_t sum = a + b;
	return sum < a ? UINT32_MAX : sum;
}

EFI_STATUS measurement_failed(uint32_t index, EFI_STATUS status)
{
	log_printf(LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", index, status);
	return status;
}

}  // namespace

extern "C" EFI_STATUS measure_tagged_data(uint32_t address, uint32_t size, uint32_t index)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	const tagged_event_entry &entry = tagged_event_descriptor[index];
	const uint32_t event_size = saturating_add(sizeof(tagged_event_head), entry.description_length);

	EFI_TCG2_PROTOCOL *tcg2 = nullptr;
	EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
	uint32_t register_index = entry.pcr_index;
	bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&tcg2));
	if (!tcg2) {
		bs->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr,
				   reinterpret_cast<VOID **>(&cc));
		if (!cc)
			return EFI_UNSUPPORTED;
		EFI_CC_MR_INDEX mr = 0;
		EFI_STATUS status = cc->MapPcrToMrIndex(cc, entry.pcr_index, &mr);
		if (EFI_ERROR(status))
			return measurement_failed(index, status);
		register_index = mr;
	}

	tagged_event_head *record;
	EFI_STATUS status = bs->AllocatePool(EfiLoaderData, event_size, reinterpret_cast<VOID **>(&record));
	if (EFI_ERROR(status))
		return measurement_failed(index, status);

	record->event.Size = event_size;
	record->event.Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
	record->event.Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
	record->event.Header.PCRIndex = register_index;
	record->event.Header.EventType = EV_EVENT_TAG;
	record->tagged.taggedEventID = entry.event_tag;
	record->tagged.taggedEventDataSize = entry.description_length;
	memcpy(record + 1, entry.description, entry.description_length);

	if (tcg2)
		status = tcg2->HashLogExtendEvent(tcg2, 0, address, size, &record->event);
	else
		status = cc->HashLogExtendEvent(cc, 0, address, size,
						reinterpret_cast<EFI_CC_EVENT *>(&record->event));
	bs->FreePool(record);
	if (EFI_ERROR(status))
		return measurement_failed(index, status);
	return status;
}

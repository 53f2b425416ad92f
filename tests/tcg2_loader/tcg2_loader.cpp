// A test loader for the measurement log: an EFI application that loads the
// boot image built into it, then asks the TCG2 protocol for its event log,
// so that the firmware keeps a final-events table from then on, measures
// one event of its own into PCR 8, and starts the image with its own load
// options. The stub then finds that one event in the final-events table
// when it copies the log (and its own load-options event after it, when
// there are load options).
//
// The image is loaded before the log is asked for: the firmware measures
// an image that LoadImage loads (into PCR 4), and that event would
// otherwise be a final event too.
//
// It prints one line per step ("TOVAK-TCG2-LOADER: ..."), and returns the
// status of the first step that fails.

#include <stddef.h>
#include <stdint.h>

#include "efi/boot_services.h"
#include "efi/loaded_image.h"
#include "efi/system_table.h"
#include "efi/tcg2.h"

// The loader runs where the firmware put it, unrelocated: every symbol
// binds inside it and is reached relative to the program counter.
#pragma GCC visibility push(hidden)

extern "C" {
extern const uint8_t loaded_image_start[];
extern const uint8_t loaded_image_end[];
EFI_STATUS tcg2_loader_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
}

namespace {

// An event that is logged and extended, with the measured data as its text.
constexpr uint32_t EV_IPL = 0xd;
constexpr uint32_t loader_pcr = 8;
constexpr char loader_event_text[] = "Tovak TCG2 test loader";

struct __attribute__((packed)) loader_event {
	EFI_TCG2_EVENT event;
	char text[sizeof(loader_event_text)];
};

void print(EFI_SYSTEM_TABLE *st, const char *text, EFI_STATUS status)
{
	CHAR16 line[96];
	size_t n = 0;
	for (const char *p = "TOVAK-TCG2-LOADER: "; *p; ++p)
		line[n++] = static_cast<CHAR16>(*p);
	for (const char *p = text; *p && n < 80; ++p)
		line[n++] = static_cast<CHAR16>(*p);
	line[n++] = ' ';
	for (int shift = 28; shift >= 0; shift -= 4)
		line[n++] = static_cast<CHAR16>("0123456789abcdef"[(status >> shift) & 0xf]);
	line[n++] = '\r';
	line[n++] = '\n';
	line[n] = 0;
	st->ConOut->OutputString(st->ConOut, line);
}

}  // namespace

extern "C" EFI_STATUS tcg2_loader_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st)
{
	EFI_BOOT_SERVICES *bs = st->BootServices;

	EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
	EFI_STATUS status = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&self));
	if (EFI_ERROR(status))
		return status;

	EFI_HANDLE child = nullptr;
	status = bs->LoadImage(0, image, nullptr, const_cast<uint8_t *>(loaded_image_start),
			       static_cast<UINTN>(loaded_image_end - loaded_image_start), &child);
	print(st, "LoadImage", status);
	if (EFI_ERROR(status))
		return status;

	EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
	status = bs->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&loaded));
	if (EFI_ERROR(status))
		return status;
	loaded->LoadOptions = self->LoadOptions;
	loaded->LoadOptionsSize = self->LoadOptionsSize;

	EFI_TCG2_PROTOCOL *tcg2 = nullptr;
	status = bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&tcg2));
	print(st, "LocateProtocol", status);
	if (EFI_ERROR(status))
		return status;

	EFI_PHYSICAL_ADDRESS location = 0;
	EFI_PHYSICAL_ADDRESS last_entry = 0;
	BOOLEAN truncated = 0;
	status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
	print(st, "GetEventLog", status);
	if (EFI_ERROR(status))
		return status;

	loader_event record;
	record.event.Size = sizeof(record);
	record.event.Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
	record.event.Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
	record.event.Header.PCRIndex = loader_pcr;
	record.event.Header.EventType = EV_IPL;
	for (size_t i = 0; i < sizeof(loader_event_text); ++i)
		record.text[i] = loader_event_text[i];
	status = tcg2->HashLogExtendEvent(tcg2, 0, reinterpret_cast<uintptr_t>(loader_event_text),
					  sizeof(loader_event_text) - 1, &record.event);
	print(st, "HashLogExtendEvent", status);
	if (EFI_ERROR(status))
		return status;

	status = bs->StartImage(child, nullptr, nullptr);
	print(st, "StartImage", status);
	return status;
}

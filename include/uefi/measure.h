/*
 * Tagged measurements into PCR 9: a block of memory is hashed into the
 * register and logged as a tagged event, through the TCG2 protocol or,
 * without one, the confidential-computing measurement protocol.
 */
#ifndef TOVAK_UEFI_MEASURE_H
#define TOVAK_UEFI_MEASURE_H

#include <stddef.h>
#include <stdint.h>

#include "efi/types.h"

/* Entries of tagged_event_descriptor: what is measured. */
constexpr uint32_t MEASURE_EVENT_INITRD = 0;        /* an initial RAM disk from LoadFile2 */
constexpr uint32_t MEASURE_EVENT_LOAD_OPTIONS = 1;  /* the raw UTF-16 load options */

/* Tagged-event identifiers of the two entries. */
constexpr uint32_t INITRD_EVENT_TAG = 0x8F3B22EC;
constexpr uint32_t LOAD_OPTIONS_EVENT_TAG = 0x8F3B22ED;

/* One entry of tagged_event_descriptor: 64 bytes. */
struct tagged_event_entry {
	uint32_t pcr_index;
	uint32_t event_tag;
	uint32_t description_length;  /* bytes of description, its NUL included */
	char description[52];         /* the rest zero */
};
static_assert(sizeof(tagged_event_entry) == 64, "tagged_event_descriptor entries are 64 bytes");
static_assert(offsetof(tagged_event_entry, description) == 12, "tagged_event_entry layout");

extern "C" {

extern const tagged_event_entry tagged_event_descriptor[2];

/*
 * Measures size bytes at address as the event of entry index (0 or 1).
 * EFI_UNSUPPORTED, silently, when the firmware has neither protocol; any
 * other failure prints a warning. No failure here stops the boot.
 */
EFI_STATUS measure_tagged_data(uint32_t address, uint32_t size, uint32_t index);

}

#endif

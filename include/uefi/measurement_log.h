/* The firmware's measurement log, published for the kernel as a configuration table. */
#ifndef TOVAK_UEFI_MEASUREMENT_LOG_H
#define TOVAK_UEFI_MEASUREMENT_LOG_H

#include <stddef.h>
#include <stdint.h>

#include "efi/tcg2.h"
#include "efi/types.h"

/* The pool holds the log and this much more: the head and 3 zero bytes. */
constexpr uint32_t MEASUREMENT_LOG_EXTRA_BYTES = 12;

extern "C" {

/*
 * The record installed under TOVAK_EFI_MEASUREMENT_LOG_TABLE_GUID (read by
 * the kernel, so its layout is fixed and packed): a copy of the log from
 * its first byte, followed by 3 zero bytes.
 */
struct __attribute__((packed)) measurement_log_table {
	uint32_t log_size;
	/* Bytes of the events that the final-events table counted at the copy. */
	uint32_t final_events_bytes;
	/* EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or EFI_TCG2_EVENT_LOG_FORMAT_TCG_2. */
	uint8_t log_format;
	uint8_t log_bytes[];
};
static_assert(offsetof(measurement_log_table, final_events_bytes) == 4, "measurement_log_table layout");
static_assert(offsetof(measurement_log_table, log_format) == 8, "measurement_log_table layout");
static_assert(offsetof(measurement_log_table, log_bytes) == 9, "measurement_log_table layout");

/*
 * Copies the log of the TCG2 protocol (format 2, else 1) or of the
 * confidential-computing measurement protocol into the table. Nothing here
 * stops the boot.
 */
void install_measurement_log_table(void);

/*
 * Makes and installs the record from what GetEventLog returned: location
 * is the first event, last_entry the start of the last one (0: an empty
 * log); the final-events table may be NULL. A log that does not lie below
 * 4 GiB, or whose last entry lies below its location, makes no record.
 */
void copy_event_log_to_table(uint32_t log_format, uint64_t location, uint64_t last_entry,
			     uint8_t truncated, const EFI_TCG2_FINAL_EVENTS_TABLE *final_events);

}

#endif

/*
 * Console output and log levels: the message format of the UEFI stub's log.
 *
 * A message is one format string for log_printf: a level marker, then the
 * text, which carries its own line end:
 *     log_printf(LOG_ERROR "ERROR: Failed to parse options\n");
 * A levelled message is shown only when its level is below log_threshold,
 * and then after the prefix "EFI stub: ". LOG_CONT and texts without a
 * marker are always shown, without the prefix.
 */
#ifndef TOVAK_UEFI_CONSOLE_H
#define TOVAK_UEFI_CONSOLE_H

#include <stdint.h>

#include "efi/types.h"

/* Level markers: the byte 0x01 and the level digit, put before a message's text. */
#define LOG_ERROR   "\001" "3"
#define LOG_WARNING "\001" "4"
#define LOG_INFO    "\001" "6"
#define LOG_DEBUG   "\001" "7"
/* No level: always shown, without the prefix. */
#define LOG_CONT    "\001" "c"

/* The numeric levels of the markers, for log_threshold. */
constexpr int32_t LOG_LEVEL_ERROR = 3;
constexpr int32_t LOG_LEVEL_WARNING = 4;
constexpr int32_t LOG_LEVEL_INFO = 6;
constexpr int32_t LOG_LEVEL_DEBUG = 7;

/* Thresholds set by the command line. */
constexpr int32_t LOG_THRESHOLD_DEFAULT = 7;  /* errors, warnings, information */
constexpr int32_t LOG_THRESHOLD_QUIET = 4;    /* "quiet": errors only */
constexpr int32_t LOG_THRESHOLD_DEBUG = 10;   /* "efi=debug": everything */

/* The longest message text that is shown whole. */
constexpr uint32_t LOG_LINE_BYTES = 256;

extern "C" {

/* A message of level L is shown only when L < log_threshold; 7 at load. */
extern int32_t log_threshold;

/*
 * Formats and writes one message. Returns 0 when its level hides it (no
 * argument is read), -1 when it was longer than 255 bytes and was cut
 * (marked "[Message truncated]"), else its length without the prefix.
 */
int log_printf(const char *format, ...);

/*
 * Writes NUL-terminated UTF-8 to the firmware console, line feeds as CR LF.
 * A malformed byte is shown as the character of the same code.
 */
void console_write_utf8(const char *text);

/* OutputString of the system table's ConOut. */
EFI_STATUS console_write_utf16(const CHAR16 *text);

}

#endif

/*
 * The stub's bounded text formatter: printf-style formatting into a
 * caller's buffer of fixed size, never beyond it.
 *
 * Conversions: %c %d %i %o %p %s %u %x %X and the literal "%%"; flags
 * - 0 + space #; a width and a precision, each decimal or '*'; length
 * modifiers hh h l ll. With l, %c and %s take UTF-16 and write UTF-8, the
 * precision counting output bytes. Any other conversion character ends the
 * output there. 64-bit numbers are converted without 64-bit division.
 *
 * The result is the length of the complete text, whether it fitted or not:
 * a result of size or more means the text was cut. When size is not 0 the
 * stored text is NUL-terminated.
 *
 * The functions carry no printf format attribute: %ls and %lc take UTF-16,
 * and the messages print 32-bit statuses with %lx on every build.
 */
#ifndef TOVAK_UEFI_FORMATTER_H
#define TOVAK_UEFI_FORMATTER_H

#include <stdarg.h>
#include <stdint.h>

extern "C" {

int vformat_text(char *buffer, uint32_t size, const char *format, va_list args);
int format_text(char *buffer, uint32_t size, const char *format, ...);

/*
 * Pieces of the formatter with contracts of their own.
 *
 * read_width_or_precision: decimal digits at *format give their value, an
 * asterisk gives the next int argument; either is consumed. Anything else
 * gives 0 and consumes nothing.
 */
int read_width_or_precision(const char **format, va_list *args);
/* The four decimal digits of value (below 10000) into the four bytes before end. */
void emit_4_digits(char *end, uint32_t value);
/* value mod 10000 as four digits before end; returns value / 10000. */
uint32_t emit_4_digits_divide(char *end, uint32_t value);

}

#endif

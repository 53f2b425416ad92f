/*
 * Number syntax of the command line. Numbers carry no sign and no leading
 * white space; base 0 picks hexadecimal after "0x"/"0X" and a hexadecimal
 * digit, octal after another leading "0", decimal otherwise. Values wrap
 * modulo 2^64 without notice.
 */
#ifndef TOVAK_UEFI_NUMBER_SYNTAX_H
#define TOVAK_UEFI_NUMBER_SYNTAX_H

#include <stdint.h>

/* Results of parse_int_item. */
constexpr int INT_ITEM_NONE = 0;   /* no number: the list ends */
constexpr int INT_ITEM_LAST = 1;   /* a number and the end of the list */
constexpr int INT_ITEM_COMMA = 2;  /* a number, a comma skipped: another item follows */
constexpr int INT_ITEM_RANGE = 3;  /* a number and "-": the upper end of a range follows */

extern "C" {

/* end, when not NULL, receives the first byte not used. */
uint64_t parse_unsigned_number(const char *text, const char **end, uint32_t base);
/* A leading "-" negates the low 32 bits of the number after it. */
int32_t parse_signed_number(const char *text, const char **end, uint32_t base);

/* Reads one item of an integer list at *position and advances it. */
int parse_int_item(const char **position, int32_t *value);
/*
 * Reads "1,3-5,7"-style lists: ints[0] receives the count, ints[1] on the
 * values, at most nints - 1 of them; nints 0 only counts. Returns where the
 * parse stopped.
 */
const char *parse_int_list(const char *text, int32_t nints, int32_t *ints);
/* A number with an optional K, M, G, T, P or E (either case) multiplier. */
uint64_t parse_size_suffixed(const char *text, const char **end);

}

#endif

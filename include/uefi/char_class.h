/*
 * Character classes of the stub's command line: one 256-entry table over
 * ISO 8859-1, indexed by the unsigned byte value. The tokenizer asks it for
 * white space, the number parser for digits and hexadecimal letters.
 */
#ifndef TOVAK_UEFI_CHAR_CLASS_H
#define TOVAK_UEFI_CHAR_CLASS_H

#include <stdint.h>

/* Class bits; an entry is an OR of them. */
constexpr uint8_t CHAR_CLASS_UPPER = 0x01;
constexpr uint8_t CHAR_CLASS_LOWER = 0x02;
constexpr uint8_t CHAR_CLASS_DIGIT = 0x04;
constexpr uint8_t CHAR_CLASS_CONTROL = 0x08;
constexpr uint8_t CHAR_CLASS_PUNCT = 0x10;
constexpr uint8_t CHAR_CLASS_SPACE = 0x20;       /* HT, LF, VT, FF, CR, space, 0xA0 */
constexpr uint8_t CHAR_CLASS_HEX_LETTER = 0x40;  /* A-F, a-f */
constexpr uint8_t CHAR_CLASS_HARD_SPACE = 0x80;  /* space and 0xA0 */

extern "C" {

extern const uint8_t character_class_table[256];

}

inline bool char_is_space(char c)
{
	return character_class_table[static_cast<uint8_t>(c)] & CHAR_CLASS_SPACE;
}

inline bool char_is_digit(char c)
{
	return character_class_table[static_cast<uint8_t>(c)] & CHAR_CLASS_DIGIT;
}

#endif

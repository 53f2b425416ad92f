/*
 * The options of the command line that concern the stub, and the flags
 * they set. The flags hold their initial values from the image load on;
 * apply_boot_options writes them, the later steps of the boot read them.
 */
#ifndef TOVAK_UEFI_BOOT_OPTIONS_H
#define TOVAK_UEFI_BOOT_OPTIONS_H

#include <stdint.h>

#include "efi/types.h"

extern "C" {

/* 1 from the start; set by "nokaslr"; read by nothing. */
extern uint8_t nokaslr_flag;
/* Cleared by every "efi" option with a value; read by efi_option_flag_inverse. */
extern uint8_t efi_option_flag;
/* "noinitrd": no initial RAM disk is loaded. */
extern uint8_t noinitrd_flag;
/* Set by the "efi" item "nochunk"; read by nothing. */
extern uint8_t nochunk_flag;
/* The "efi" item "novamap": no runtime virtual map. Once set, it stays set. */
extern uint8_t novamap_flag;
/* The "efi" item "disable_early_pci_dma" ("no_disable_early_pci_dma" clears it). */
extern uint8_t disable_early_pci_dma_flag;

/*
 * Applies the options of text (NULL changes nothing). It works on a private
 * copy of at most 1023 bytes; text itself stays untouched. EFI_SUCCESS, or
 * the status of a failed AllocatePool with nothing changed.
 */
EFI_STATUS apply_boot_options(const char *text);

/*
 * Cuts the token at position in place: *name receives it, *value the text
 * after its first "=" (NULL without one), both with enclosing double quotes
 * stripped. Returns the start of the next token, or the terminating NUL.
 */
char *split_next_param(char *position, char **name, char **value);
/* 1 when the comma-separated list holds exactly word as one of its items. */
int option_list_has(const char *list, const char *word);
/* The first byte at or after text that is not white space. */
char *skip_whitespace(char *text);
/* 1 while efi_option_flag is 0, else 0. */
uint32_t efi_option_flag_inverse(void);

}

#endif

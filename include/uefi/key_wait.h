/* Waiting for a key stroke on the firmware's console input, with a time-out. */
#ifndef TOVAK_UEFI_KEY_WAIT_H
#define TOVAK_UEFI_KEY_WAIT_H

#include <stdint.h>

#include "efi/console.h"
#include "efi/types.h"

extern "C" {

/*
 * Waits until a key stroke is ready on ConIn (read into *key) or
 * microseconds have passed. EFI_SUCCESS or ReadKeyStroke's status after a
 * key, EFI_TIMEOUT after the time-out, EFI_UNSUPPORTED without ConIn, else
 * the status of the firmware call that failed. Prints nothing.
 */
EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY *key);

}

#endif

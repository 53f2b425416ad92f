/* The firmware's Secure Boot state, as the devicetree choice asks for it. */
#ifndef TOVAK_UEFI_SECURE_BOOT_H
#define TOVAK_UEFI_SECURE_BOOT_H

#include <stdint.h>

typedef uint32_t secure_boot_state;

/* "SecureBoot" could not be read (for a reason other than its absence). */
constexpr secure_boot_state SECURE_BOOT_UNKNOWN = 1;
/* Only this state lets a "dtb=" file replace the firmware's devicetree. */
constexpr secure_boot_state SECURE_BOOT_DISABLED = 2;
constexpr secure_boot_state SECURE_BOOT_ENABLED = 3;

extern "C" {

secure_boot_state query_secure_boot_state(void);

}

#endif

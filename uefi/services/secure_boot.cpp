// The Secure Boot state, from three one-byte variables: "SecureBoot" and
// "SetupMode" of the firmware, and "MokSBStateRT", with which the shim
// tells that its user has switched validation off. A variable longer than
// one byte cannot be read into the one-byte buffer and counts as unread.

#include "efi/runtime_services.h"
#include "efi/tovak_tables.h"
#include "uefi/console.h"
#include "uefi/firmware.h"
#include "uefi/secure_boot.h"

namespace {

// Reads the variable into *byte; attributes, when asked for, receive its
// attributes.
EFI_STATUS read_byte_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
			      UINT8 *byte)
{
	UINTN size = 1;
	return system_table->RuntimeServices->GetVariable(name, vendor, attributes, &size, byte);
}

}  // namespace

extern "C" secure_boot_state query_secure_boot_state(void)
{
	UINT8 secure_boot = 0;
	EFI_STATUS status = read_byte_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
	if (status == EFI_NOT_FOUND)
		return SECURE_BOOT_DISABLED;
	if (EFI_ERROR(status)) {
		log_printf(LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
		return SECURE_BOOT_UNKNOWN;
	}

	// An unreadable "SetupMode" leaves its byte at 0: not in setup mode.
	UINT8 setup_mode = 0;
	read_byte_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);

	if (secure_boot == 0)
		return SECURE_BOOT_DISABLED;
	if (setup_mode == 1)
		return SECURE_BOOT_DISABLED;

	// The shim's switch counts only as a volatile variable: a non-volatile
	// one could have been planted before the shim ran.
	UINT8 mok_state = 0;
	UINT32 attributes = 0;
	status = read_byte_variable(u"MokSBStateRT", &MOK_VARIABLE_VENDOR_GUID, &attributes, &mok_state);
	if (!EFI_ERROR(status) && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
		return SECURE_BOOT_DISABLED;

	log_printf(LOG_INFO "UEFI Secure Boot is enabled.\n");
	return SECURE_BOOT_ENABLED;
}

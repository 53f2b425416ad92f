// What the tests that run the stub's way out of the firmware share: the
// stub's globals as the image loads them, the hand-over double, failures
// injected from a case table, and the checks of the calls around
// ExitBootServices.
//
// stub_test_support.cpp defines the hand-over double (uefi_handover_entry),
// so a test program that links it must not define its own.
// reset_option_flags() is inline: the fuzz programs, which do not link that
// source, use it too.

#ifndef TOVAK_TESTS_STUB_TEST_SUPPORT_H
#define TOVAK_TESTS_STUB_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "fake_firmware.h"
#include "uefi/boot_options.h"
#include "uefi/console.h"
#include "uefi/video_option.h"

namespace stub_test {

// The values the option parser may change, as the image loads them.
inline void reset_option_flags()
{
	log_threshold = LOG_THRESHOLD_DEFAULT;
	nokaslr_flag = 1;
	efi_option_flag = 0;
	noinitrd_flag = 0;
	nochunk_flag = 0;
	novamap_flag = 0;
	disable_early_pci_dma_flag = 0;
	graphics_option = graphics_option_record{};
}

// The hand-over's arguments, as the double received them.
struct Handover {
	int calls = 0;
	uint32_t kernel_destination = 0;
	const void *devicetree = nullptr;
	uint32_t devicetree_bytes = 0;
};
extern Handover handover;

// Not a status: the run reached uefi_handover_entry.
constexpr EFI_STATUS kHandedOver = 0x7fff0000;

// Runs a call into the stub; its status, or kHandedOver when it reached the
// hand-over (the double jumps back here).
EFI_STATUS run_to_handover(const std::function<EFI_STATUS()> &run);

// The option flags, the exit's flag, the installed processor-state record
// and the hand-over double as the image loads them: on construction and
// again on destruction.
class StubGlobals {
public:
	StubGlobals() { reset(); }
	~StubGlobals() { reset(); }
	StubGlobals(const StubGlobals &) = delete;
	StubGlobals &operator=(const StubGlobals &) = delete;

private:
	static void reset();
};

// Logs a double's call among the firmware calls, so that its place shows.
void log_call(const std::string &name, const std::string &detail = "");

// A failure to inject: the nth call of name from now on, and times - 1
// calls after it (-1: all), return status.
struct Injection {
	const char *name;
	EFI_STATUS status;
	int nth;
	int times;
};
void inject(fake::FakeFirmware &fw, const std::vector<Injection> &injections);

// The names of the calls from the first ExitBootServices on.
std::vector<std::string> calls_from_first_exit(const fake::FakeFirmware &fw);
// From the first ExitBootServices on, only the map is read again.
void expect_only_map_reads_from_first_exit(const fake::FakeFirmware &fw);
// Each ExitBootServices follows the capture of the map it is given.
void expect_map_read_before_each_exit(const fake::FakeFirmware &fw);

// A property of the tree's /chosen (NULL without it); len as fdt_getprop's.
const void *chosen_property(const void *fdt, const char *name, int *len = nullptr);

}  // namespace stub_test

#endif

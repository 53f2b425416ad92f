/*
 * Lets a test run stub code that ends in a jump to the kernel and still get control back.
 * run_to_handover saves a jump point, and the uefi_handover_entry double fills the shared handover
 * record and jumps to that point, so it may be entered only while run_to_handover is still
 * running. The other helpers put the stub's globals back, feed calls and failures to the fake
 * firmware, and check its call log around ExitBootServices.
 */
#include "stub_test_support.h"

#include <gtest/gtest.h>

#include <libfdt.h>

#include <csetjmp>

#include "uefi/cpu_state.h"
#include "uefi/exit_boot.h"
#include "uefi/handover.h"

namespace stub_test {

Handover handover;

namespace {

jmp_buf *handover_return = nullptr;

}  // namespace

EFI_STATUS run_to_handover(const std::function<EFI_STATUS()> &run)
{
	jmp_buf here;
	handover_return = &here;
	// setjmp gives 0 at first, so run() is called; the double's longjmp comes back here with 1.
	if (setjmp(here))
		return kHandedOver;
	return run();
}

void StubGlobals::reset()
{
	reset_option_flags();
	boot_services_exit_started = 0;
	installed_boot_cpu_state = nullptr;
	handover = Handover();
}

void log_call(const std::string &name, const std::string &detail)
{
	EFI_STATUS ignored;
	// The status is dropped, so a failure set for this name does not change what the double does.
	fake::FakeFirmware::current()->enter(name, detail, &ignored);
}

void inject(fake::FakeFirmware &fw, const std::vector<Injection> &injections)
{
	for (const Injection &i : injections)
		fw.fail(i.name, i.status, i.nth, i.times);
}

std::vector<std::string> calls_from_first_exit(const fake::FakeFirmware &fw)
{
	std::vector<std::string> names = fw.call_names();
	for (size_t i = 0; i < names.size(); ++i) {
		if (names[i] == "ExitBootServices")
			return std::vector<std::string>(names.begin() + static_cast<long>(i), names.end());
	}
	return {};
}

void expect_only_map_reads_from_first_exit(const fake::FakeFirmware &fw)
{
	// Without any exit the list is empty and this passes, so a test must check separately that the
	// exit was reached.
	for (const std::string &name : calls_from_first_exit(fw))
		EXPECT_TRUE(name == "ExitBootServices" || name == "GetMemoryMap") << name;
}

void expect_map_read_before_each_exit(const fake::FakeFirmware &fw)
{
	std::vector<std::string> names = fw.call_names();
	for (size_t i = 0; i < names.size(); ++i) {
		if (names[i] == "ExitBootServices") {
			// With the exit as the very first call, i - 1 wraps and at() throws, which fails the
			// test instead of reading outside the list.
			EXPECT_EQ(names.at(i - 1), "GetMemoryMap") << "call " << i;
		}
	}
}

const void *chosen_property(const void *fdt, const char *name, int *len)
{
	return fdt_getprop(fdt, fdt_path_offset(fdt, "/chosen"), name, len);
}

}  // namespace stub_test

// The hand-over double: records its arguments and goes back to
// run_to_handover.
extern "C" void uefi_handover_entry(uint32_t kernel_destination, const void *devicetree, uint32_t devicetree_bytes)
{
	using stub_test::handover;
	++handover.calls;
	handover.kernel_destination = kernel_destination;
	handover.devicetree = devicetree;
	handover.devicetree_bytes = devicetree_bytes;
	longjmp(*stub_test::handover_return, 1);
}

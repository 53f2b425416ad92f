// A fake provider of the load file 2 protocol for the host tests: it offers
// data on a device path (for the initial RAM disk: the vendor media node of
// TOVAK_EFI_INITRD_MEDIA_GUID) and records each LoadFile call. The sizing
// call (no buffer) and the loading call answer as a test sets them.

#ifndef TOVAK_TESTS_FAKE_LOAD_FILE2_H
#define TOVAK_TESTS_FAKE_LOAD_FILE2_H

#include <cstdint>
#include <vector>

#include "efi/load_file2.h"
#include "fake_firmware.h"

namespace fake {

struct LoadFileCall {
	std::vector<uint8_t> remaining_path;  // the FilePath node it was given, up to its end node
	BOOLEAN boot_policy;
	UINTN buffer_size;                    // *BufferSize on entry
	bool with_buffer;
};

struct FakeLoadFile2 {
	EFI_LOAD_FILE2_PROTOCOL protocol;  // first: This is the fake
	std::vector<uint8_t> data;
	// The sizing call: its status, and the size it reports (the data's
	// length unless sizing_size_set).
	EFI_STATUS sizing_answer = EFI_BUFFER_TOO_SMALL;
	bool sizing_size_set = false;
	UINTN sizing_size = 0;
	// The loading call: its status, and the size it reports (the bytes it
	// wrote unless loaded_size_set).
	EFI_STATUS loading_answer = EFI_SUCCESS;
	bool loaded_size_set = false;
	UINTN loaded_size = 0;
	std::vector<LoadFileCall> calls;

	FakeLoadFile2();
	// A handle with the initial RAM disk's vendor media path carrying it.
	EFI_HANDLE install_for_initrd();
};

}  // namespace fake

#endif

// The load file 2 provider fake (fake_load_file2.h).

#include "fake_load_file2.h"

#include <algorithm>
#include <cstring>

#include "efi/tovak_tables.h"

namespace fake {

namespace {

// Plays the provider side of LoadFile: a call is recorded first, then answered from the fields a
// test has set. Without a buffer it reports a size, with one it copies data.
std::vector<uint8_t> path_bytes(const EFI_DEVICE_PATH_PROTOCOL *path)
{
	std::vector<uint8_t> out;
	const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
	for (int nodes = 0; p && nodes < 16; ++nodes) {
		const uint16_t length = static_cast<uint16_t>(p[2] | (p[3] << 8));
		// The node header alone takes 4 bytes, and a length of 0 would keep p on the same node.
		// Such a node is not copied.
		if (length < 4)
			break;
		out.insert(out.end(), p, p + length);
		if (p[0] == END_DEVICE_PATH_TYPE && p[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
			break;
		p += length;
	}
	return out;
}

EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
		     UINTN *size, VOID *buffer)
{
	FakeLoadFile2 *fake = reinterpret_cast<FakeLoadFile2 *>(self);
	// Recorded before enter and before *size is overwritten, so failed calls show up too, with the
	// size as it was on entry.
	fake->calls.push_back({path_bytes(path), boot_policy, size ? *size : 0, buffer != nullptr});
	EFI_STATUS status = EFI_SUCCESS;
	if (FakeFirmware::current()->enter("LoadFile2.LoadFile", buffer ? "load" : "size", &status, true))
		return status;
	if (!size)
		return EFI_INVALID_PARAMETER;
	if (!buffer) {
		*size = fake->sizing_size_set ? fake->sizing_size : static_cast<UINTN>(fake->data.size());
		return fake->sizing_answer;
	}
	// Bounded by both sides: a 4096-byte buffer for 10000 bytes of data gets 4096, and the status
	// is still loading_answer.
	const UINTN written = std::min<UINTN>(*size, static_cast<UINTN>(fake->data.size()));
	std::memcpy(buffer, fake->data.data(), written);
	*size = fake->loaded_size_set ? fake->loaded_size : written;
	return fake->loading_answer;
}

}  // namespace

FakeLoadFile2::FakeLoadFile2()
{
	protocol.LoadFile = load_file;
}

EFI_HANDLE FakeLoadFile2::install_for_initrd()
{
	return FakeFirmware::current()->new_device(vendor_media_node(TOVAK_EFI_INITRD_MEDIA_GUID),
						   &EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol);
}

}  // namespace fake

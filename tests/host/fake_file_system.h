// Fakes of file access for the host tests: volumes that carry files
// (the simple file system protocol with the file protocol), and the
// device-path-from-text protocol that turns a text into a device path.
//
// A FakeVolume is put on a handle of the fake firmware with a device path
// (on_device) or on the image's own handle (as_image_volume). Its calls log
// themselves through FakeFirmware::enter, so fail("Volume.OpenVolume", ...),
// fail("File.Open", ...), fail("File.GetInfo", ...) and fail("File.Read", ...)
// inject failures; per-file settings shape what GetInfo and Read report.
// Every root and file that is opened must be closed again: the volume adds
// that check to the firmware's verify().

#ifndef TOVAK_TESTS_FAKE_FILE_SYSTEM_H
#define TOVAK_TESTS_FAKE_FILE_SYSTEM_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi/device_path.h"
#include "efi/file.h"
#include "fake_firmware.h"

namespace fake {

struct FakeFile {
	std::vector<uint8_t> data;
	// What GetInfo reports as FileSize; the data's length when not set.
	bool report_size = false;
	uint64_t reported_size = 0;
	// The FileName GetInfo writes; the open name when empty.
	std::u16string info_name;
	// The most bytes one Read delivers (0: all that was asked).
	uint32_t read_chunk = 0;
	// A Read that claims this many bytes more than it was asked for.
	uint32_t read_overreport = 0;
	// A Read that reports success and no byte.
	bool read_nothing = false;
};

class FakeVolume {
public:
	FakeVolume();
	~FakeVolume();
	FakeVolume(const FakeVolume &) = delete;
	FakeVolume &operator=(const FakeVolume &) = delete;

	// A new handle with this device path (and the end node) carrying the volume.
	EFI_HANDLE on_device(const std::vector<uint8_t> &device_path);
	// The image's DeviceHandle becomes a handle that carries the volume.
	void as_image_volume();

	// Names are matched after leading "\" separators; "" is a name too.
	FakeFile &add(const std::u16string &name, std::vector<uint8_t> data);
	std::vector<uint8_t> bytes(size_t count, uint8_t seed);

	// The names Open was asked for, as given.
	const std::vector<std::u16string> &opened() const { return opened_; }
	int open_handles() const;

	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *protocol() { return &protocol_.protocol; }

	// Protocol plumbing (public for the thunks).
	struct Protocol {
		EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;  // first: This is the Protocol
		FakeVolume *volume;
	};
	struct Handle {
		EFI_FILE_PROTOCOL protocol;  // first: This is the Handle
		FakeVolume *volume;
		FakeFile *file;              // NULL for the root
		std::u16string name;
		uint64_t position;
		bool open;
	};
	EFI_STATUS open_volume(EFI_FILE_PROTOCOL **root);
	EFI_STATUS open(Handle *root, EFI_FILE_PROTOCOL **file, const CHAR16 *name, UINT64 mode);
	EFI_STATUS close(Handle *h);
	EFI_STATUS read(Handle *h, UINTN *size, VOID *buffer);
	EFI_STATUS get_info(Handle *h, const EFI_GUID *type, UINTN *size, VOID *buffer);

private:
	Handle *new_handle(FakeFile *file, const std::u16string &name);

	Protocol protocol_;

	std::map<std::u16string, FakeFile> files_;
	std::vector<std::unique_ptr<Handle>> handles_;
	std::vector<std::u16string> opened_;
};

// The device-path-from-text protocol: texts a test maps to device paths
// (the end node is appended). Any other text converts to NULL. Every path
// it returns is a pool of the fake firmware, which the caller must free.
class FakeDevicePathFromText {
public:
	FakeDevicePathFromText();
	~FakeDevicePathFromText();
	// Installs the protocol on a handle of its own.
	void install();
	void map(const std::u16string &text, const std::vector<uint8_t> &device_path);

	const std::vector<std::u16string> &converted() const { return converted_; }

	EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol;
	EFI_DEVICE_PATH_PROTOCOL *convert(const CHAR16 *text);

private:
	std::map<std::u16string, std::vector<uint8_t>> paths_;
	std::vector<std::u16string> converted_;
};

// A volume node for device paths: a hardware vendor node with an index, so
// that each volume of a test has a path of its own.
std::vector<uint8_t> volume_node(uint8_t index);

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts);

}  // namespace fake

#endif

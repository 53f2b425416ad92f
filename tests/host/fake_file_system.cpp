// The file access fakes (fake_file_system.h).

#include "fake_file_system.h"

#include <cstring>

namespace fake {

namespace {

// Serves in-memory files through the simple file system and file protocols, and converts texts to
// device paths from a second map. Calls arrive as C function pointers: a thunk logs the call
// through the firmware's enter, which may inject a failure, then casts the protocol pointer back
// to its volume or handle and runs the method there. Handle records stay in handles_ after a close
// with only their open flag cleared, so leaks and double closes can be told apart. A FakeFirmware
// must exist before a volume is constructed, because the constructor registers its leak check
// there.
FakeFirmware *firmware()
{
	return FakeFirmware::current();
}

std::u16string without_leading_separators(const std::u16string &name)
{
	size_t i = 0;
	while (i < name.size() && name[i] == u'\\')
		++i;
	return name.substr(i);
}

// Valid only for pointers that new_handle gave out. The cast relies on protocol being the first
// member of Handle.
FakeVolume::Handle *handle_of(EFI_FILE_PROTOCOL *self)
{
	return reinterpret_cast<FakeVolume::Handle *>(self);
}

EFI_STATUS thunk_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root)
{
	EFI_STATUS status;
	if (firmware()->enter("Volume.OpenVolume", "", &status, true))
		return status;
	return reinterpret_cast<FakeVolume::Protocol *>(self)->volume->open_volume(root);
}

EFI_STATUS thunk_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **file, const CHAR16 *name, UINT64 mode,
		      UINT64)
{
	EFI_STATUS status;
	if (firmware()->enter("File.Open", to_utf8(name ? name : u""), &status, true))
		return status;
	FakeVolume::Handle *h = handle_of(self);
	return h->volume->open(h, file, name, mode);
}

EFI_STATUS thunk_close(EFI_FILE_PROTOCOL *self)
{
	EFI_STATUS status;
	FakeVolume::Handle *h = handle_of(self);
	// The result of enter is ignored, so a failure injected for File.Close is used up without
	// effect and the handle is still closed.
	firmware()->enter("File.Close", to_utf8(h->name), &status, true);
	return h->volume->close(h);
}

EFI_STATUS thunk_read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer)
{
	EFI_STATUS status;
	if (firmware()->enter("File.Read", std::to_string(size ? *size : 0), &status, true))
		return status;
	FakeVolume::Handle *h = handle_of(self);
	return h->volume->read(h, size, buffer);
}

EFI_STATUS thunk_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, VOID *buffer)
{
	EFI_STATUS status;
	if (firmware()->enter("File.GetInfo", std::to_string(size ? *size : 0), &status, true))
		return status;
	FakeVolume::Handle *h = handle_of(self);
	return h->volume->get_info(h, type, size, buffer);
}

// ConvertTextToDevicePath gets no protocol pointer, so the thunk finds its object here. The
// converter constructed last receives the calls.
FakeDevicePathFromText *current_converter = nullptr;

EFI_DEVICE_PATH_PROTOCOL *thunk_convert_path(const CHAR16 *text)
{
	EFI_STATUS status;
	firmware()->enter("DevicePathFromText.ConvertTextToDevicePath", to_utf8(text ? text : u""), &status, true);
	return current_converter->convert(text);
}

EFI_DEVICE_PATH_PROTOCOL *thunk_convert_node(const CHAR16 *)
{
	firmware()->misuse("ConvertTextToDeviceNode is not faked");
	return nullptr;
}

}  // namespace

// The fill covers all 20 bytes and the 4-byte header is then written over it: index 3 leaves
// sixteen bytes of 03 after the header. The length 20 is stored low byte first.
std::vector<uint8_t> volume_node(uint8_t index)
{
	// A hardware vendor node (1, 4) with a GUID made of the index.
	std::vector<uint8_t> node(20, index);
	node[0] = HARDWARE_DEVICE_PATH;
	node[1] = 4;
	node[2] = 20;
	node[3] = 0;
	return node;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

FakeVolume::FakeVolume()
{
	std::memset(&protocol_, 0, sizeof(protocol_));
	protocol_.protocol.Revision = 0x00010000;
	protocol_.protocol.OpenVolume = thunk_open_volume;
	protocol_.volume = this;
	// The check captures this volume by pointer, so the volume must still exist when verify()
	// runs.
	firmware()->add_check([this] {
		std::string report;
		for (const auto &h : handles_) {
			if (h->open)
				report += "file handle \"" + to_utf8(h->name) + "\" was not closed\n";
		}
		return report;
	});
}

FakeVolume::~FakeVolume() = default;

EFI_HANDLE FakeVolume::on_device(const std::vector<uint8_t> &device_path)
{
	return firmware()->new_device(device_path, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, protocol());
}

void FakeVolume::as_image_volume()
{
	EFI_HANDLE handle = firmware()->new_handle();
	firmware()->install(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, protocol());
	firmware()->loaded_image().DeviceHandle = handle;
}

// Adding a name again replaces the data but keeps the entry's other settings. The reference stays
// valid while more files are added, since map nodes do not move.
FakeFile &FakeVolume::add(const std::u16string &name, std::vector<uint8_t> data)
{
	FakeFile &f = files_[without_leading_separators(name)];
	f.data = std::move(data);
	return f;
}

// With seed 1 the bytes run 1, 8, 15 and so on. The i >> 8 term shifts each 256-byte block by one,
// so byte 256 is 2 instead of 1 again and a block copied to the wrong place shows up.
std::vector<uint8_t> FakeVolume::bytes(size_t count, uint8_t seed)
{
	std::vector<uint8_t> out(count);
	for (size_t i = 0; i < count; ++i)
		out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
	return out;
}

int FakeVolume::open_handles() const
{
	int n = 0;
	for (const auto &h : handles_)
		n += h->open;
	return n;
}

FakeVolume::Handle *FakeVolume::new_handle(FakeFile *file, const std::u16string &name)
{
	// Each handle is allocated on its own, so the protocol pointer a caller holds survives growth
	// of the vector.
	handles_.push_back(std::unique_ptr<Handle>(new Handle()));
	Handle *h = handles_.back().get();
	std::memset(&h->protocol, 0, sizeof(h->protocol));
	h->protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
	h->protocol.Open = thunk_open;
	h->protocol.Close = thunk_close;
	h->protocol.Read = thunk_read;
	h->protocol.GetInfo = thunk_get_info;
	h->volume = this;
	h->file = file;
	h->name = name;
	h->position = 0;
	h->open = true;
	return h;
}

EFI_STATUS FakeVolume::open_volume(EFI_FILE_PROTOCOL **root)
{
	if (!root)
		return EFI_INVALID_PARAMETER;
	*root = &new_handle(nullptr, u"\\")->protocol;
	return EFI_SUCCESS;
}

EFI_STATUS FakeVolume::open(Handle *root, EFI_FILE_PROTOCOL **file, const CHAR16 *name, UINT64 mode)
{
	// Only an open root can open files; a handle that has a file is refused, so there are no
	// directories below the root.
	if (!root->open || root->file || !file || !name)
		return EFI_INVALID_PARAMETER;
	if (mode != EFI_FILE_MODE_READ)
		return EFI_WRITE_PROTECTED;
	// Recorded before the lookup, so opened() also lists names that were not found. Calls refused
	// by the checks above are not listed.
	opened_.push_back(name);
	auto it = files_.find(without_leading_separators(name));
	if (it == files_.end())
		return EFI_NOT_FOUND;
	*file = &new_handle(&it->second, name)->protocol;
	return EFI_SUCCESS;
}

EFI_STATUS FakeVolume::close(Handle *h)
{
	if (!h->open) {
		firmware()->misuse("Close of a closed file handle \"" + to_utf8(h->name) + "\"");
		return EFI_INVALID_PARAMETER;
	}
	h->open = false;
	return EFI_SUCCESS;
}

EFI_STATUS FakeVolume::read(Handle *h, UINTN *size, VOID *buffer)
{
	if (!h->open || !h->file || !size || (*size && !buffer))
		return EFI_INVALID_PARAMETER;
	const FakeFile &f = *h->file;
	if (f.read_nothing) {
		*size = 0;
		return EFI_SUCCESS;
	}
	uint64_t left = h->position < f.data.size() ? f.data.size() - h->position : 0;
	// With 10 bytes of data, position 6 and a request for 8, 4 bytes are left and delivered; a
	// read_chunk of 3 cuts that to 3. At the end of the file the result is success with size 0.
	uint64_t n = std::min<uint64_t>(*size, left);
	if (f.read_chunk)
		n = std::min<uint64_t>(n, f.read_chunk);
	std::memcpy(buffer, f.data.data() + h->position, static_cast<size_t>(n));
	// The position moves by the bytes really copied, not by the overreported size.
	h->position += n;
	*size = static_cast<UINTN>(n + f.read_overreport);
	return EFI_SUCCESS;
}

EFI_STATUS FakeVolume::get_info(Handle *h, const EFI_GUID *type, UINTN *size, VOID *buffer)
{
	if (!h->open || !type || !size || *type != EFI_FILE_INFO_ID)
		return EFI_UNSUPPORTED;
	const FakeFile *f = h->file;
	std::u16string name = f && !f->info_name.empty() ? f->info_name : h->name;
	// The name counts with its terminator: three characters add 8 bytes to the fixed part. A
	// buffer that is too small gets this size back, so the caller can retry.
	const UINTN needed = static_cast<UINTN>(EFI_FILE_INFO_NAME_OFFSET + 2 * (name.size() + 1));
	if (*size < needed) {
		*size = needed;
		return EFI_BUFFER_TOO_SMALL;
	}
	if (!buffer)
		return EFI_INVALID_PARAMETER;
	EFI_FILE_INFO info;
	std::memset(&info, 0, sizeof(info));
	info.Size = needed;
	info.FileSize = f ? (f->report_size ? f->reported_size : f->data.size()) : 0;
	// Rounds up to whole 512-byte blocks: 513 becomes 1024.
	info.PhysicalSize = (info.FileSize + 511) & ~511ull;
	info.Attribute = f ? EFI_FILE_READ_ONLY : EFI_FILE_DIRECTORY;
	std::memcpy(buffer, &info, EFI_FILE_INFO_NAME_OFFSET);
	std::memcpy(static_cast<uint8_t *>(buffer) + EFI_FILE_INFO_NAME_OFFSET, name.c_str(), 2 * (name.size() + 1));
	*size = needed;
	return EFI_SUCCESS;
}

FakeDevicePathFromText::FakeDevicePathFromText()
{
	protocol.ConvertTextToDeviceNode = thunk_convert_node;
	protocol.ConvertTextToDevicePath = thunk_convert_path;
	current_converter = this;
}

FakeDevicePathFromText::~FakeDevicePathFromText()
{
	// A newer converter may have taken over, and it must stay registered when an older one is
	// destroyed.
	if (current_converter == this)
		current_converter = nullptr;
}

void FakeDevicePathFromText::install()
{
	firmware()->install(firmware()->new_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &protocol);
}

void FakeDevicePathFromText::map(const std::u16string &text, const std::vector<uint8_t> &device_path)
{
	paths_[text] = device_path;
}

EFI_DEVICE_PATH_PROTOCOL *FakeDevicePathFromText::convert(const CHAR16 *text)
{
	// Texts without a mapping are recorded too, and NULL is recorded and looked up as the empty
	// text.
	converted_.push_back(text ? text : u"");
	auto it = paths_.find(converted_.back());
	if (it == paths_.end())
		return nullptr;
	std::vector<uint8_t> path = it->second;
	std::vector<uint8_t> end = end_node();
	path.insert(path.end(), end.begin(), end.end());
	VOID *pool = nullptr;
	// Calls the method and not the table entry, so this allocation is neither logged nor hit by a
	// failure injected for AllocatePool.
	if (firmware()->AllocatePool(EfiBootServicesData, static_cast<UINTN>(path.size()), &pool) != EFI_SUCCESS)
		return nullptr;
	std::memcpy(pool, path.data(), path.size());
	return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(pool);
}

}  // namespace fake

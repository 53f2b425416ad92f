// The fake UEFI firmware of the host tests (fake_firmware.h).

#include "fake_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fake_cpu_registers.h"
#include "uefi/firmware.h"

namespace fake {

// Emulates enough UEFI firmware in one process for code to run against its service tables. A call
// goes through a table entry to a thunk, which finds the single current instance, logs the call,
// lets enter apply an injected failure, and then runs the matching method. Page allocations, pools
// and the memory map share one mapped arena with a record for each page; handles, configuration
// tables, variables and events are kept in containers beside it. Wrong use is collected instead of
// stopping the test, and verify() turns it into one report together with whatever was leaked.
FakeFirmware *FakeFirmware::current_ = nullptr;

namespace {

// Fills the bytes between the end of a pool and the end of its last page; pool_intact looks for
// changes to it.
constexpr uint8_t kPoolSlackPattern = 0xcb;

// Cuts the text at 255 characters, so a long detail in the call log can be incomplete. This does
// not touch the data that the methods themselves work on.
std::string format(const char *fmt, ...)
{
	char text[256];
	va_list args;
	va_start(args, fmt);
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	return text;
}

std::string guid_text(const EFI_GUID *guid)
{
	if (!guid)
		return "NULL";
	return format("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid->Data1, guid->Data2,
		      guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2], guid->Data4[3],
		      guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
}

// Rounds up to whole pages: 1 and 4096 bytes give 1 page, 4097 give 2, and 0 gives 0. The sum is
// 32 bits wide, so bytes must stay at least a page below the maximum; AllocatePool checks this
// before it uses the result.
uint32_t pages_for(uint32_t bytes)
{
	return (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
}

FakeFirmware *fw()
{
	FakeFirmware *f = FakeFirmware::current();
	if (!f) {
		ADD_FAILURE() << "firmware call without a FakeFirmware";
		// Most callers use the result at once and some thunks have no status to return, so there
		// is no way to continue without an instance.
		abort();
	}
	return f;
}

// A service the fake does not offer: refused with EFI_UNSUPPORTED and
// reported as misuse, so a test notices a call it did not expect.
template <typename F> struct Refuse;
// The partial specialization takes the parameter list from a table member's own function type, so
// one template yields a stub with the right signature for each refused service.
template <typename... A> struct Refuse<EFI_STATUS (*)(A...)> {
	template <const char *Name> static EFI_STATUS call(A...)
	{
		EFI_STATUS status;
		// An injected failure is taken before the misuse report. A test can therefore use
		// fail("LoadImage", ...) to get a chosen status from a service that is otherwise refused.
		if (fw()->enter(Name, "", &status))
			return status;
		fw()->misuse(std::string("unimplemented service ") + Name);
		return EFI_UNSUPPORTED;
	}
};

#define REFUSE(table, member)                                                              \
	do {                                                                               \
		static constexpr char name[] = #member;                                    \
		(table).member = Refuse<decltype((table).member)>::call<name>;             \
	} while (0)

// Takes variable arguments, which the Refuse template does not match, so this and install_multiple
// are written by hand. Neither passes through enter: they leave no entry in the call log and
// cannot have a failure injected.
EFI_STATUS refuse_multiple(EFI_HANDLE, ...)
{
	fw()->misuse("unimplemented service (Un)InstallMultipleProtocolInterfaces");
	return EFI_UNSUPPORTED;
}

EFI_STATUS install_multiple(EFI_HANDLE *, ...)
{
	fw()->misuse("unimplemented service InstallMultipleProtocolInterfaces");
	return EFI_UNSUPPORTED;
}

// Length of a device path up to its end node (not included).
size_t device_path_bytes(const EFI_DEVICE_PATH_PROTOCOL *path)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
	size_t n = 0;
	// Stops at the first end node of whichever subtype. A node length below 4 cannot hold its own
	// header and would keep the loop from advancing, so it ends the walk too.
	while (p[n] != END_DEVICE_PATH_TYPE) {
		uint16_t len = static_cast<uint16_t>(p[n + 2] | (p[n + 3] << 8));
		if (len < 4)
			break;
		n += len;
	}
	return n;
}

}  // namespace

// The firmware's table entries: each logs the call, applies injected
// failures, then reaches the virtual method.
namespace thunk {

// Returns from the enclosing thunk when a failure is injected, so the method behind it does not
// run and no state changes. The detail is formatted before the call and thus shows the values as
// passed in. Passing true for boot makes a call after ExitBootServices count as misuse.
#define ENTER(name, boot, ...)                                                          \
	EFI_STATUS injected;                                                            \
	if (fw()->enter(name, format(__VA_ARGS__), &injected, boot))                    \
		return injected

// The priority level is not tracked: the previous level is reported as TPL_APPLICATION each time.
// With no status to return, an injected failure has no effect.
EFI_TPL RaiseTPL(EFI_TPL tpl)
{
	EFI_STATUS ignored;
	fw()->enter("RaiseTPL", format("tpl=%u", tpl), &ignored, true);
	return TPL_APPLICATION;
}

VOID RestoreTPL(EFI_TPL tpl)
{
	EFI_STATUS ignored;
	fw()->enter("RestoreTPL", format("tpl=%u", tpl), &ignored, true);
}

EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
			 EFI_PHYSICAL_ADDRESS *memory)
{
	// The address logged is the one the caller asked for, read before the method overwrites it
	// with the result.
	ENTER("AllocatePages", true, "type=%u memory_type=%u pages=%u address=%#llx", type, memory_type,
	      pages, memory ? static_cast<unsigned long long>(*memory) : 0ull);
	return fw()->AllocatePages(type, memory_type, pages, memory);
}

EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
	ENTER("FreePages", true, "address=%#llx pages=%u", static_cast<unsigned long long>(memory), pages);
	return fw()->FreePages(memory, pages);
}

EFI_STATUS GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
			UINT32 *version)
{
	ENTER("GetMemoryMap", true, "size=%u map=%p", size ? *size : 0, static_cast<void *>(map));
	return fw()->GetMemoryMap(size, map, key, descriptor_size, version);
}

EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer)
{
	ENTER("AllocatePool", true, "type=%u size=%u", type, size);
	return fw()->AllocatePool(type, size, buffer);
}

EFI_STATUS FreePool(VOID *buffer)
{
	ENTER("FreePool", true, "buffer=%p", buffer);
	return fw()->FreePool(buffer);
}

EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context, EFI_EVENT *event)
{
	ENTER("CreateEvent", true, "type=%#x tpl=%u notify=%s", type, tpl, notify ? "yes" : "no");
	return fw()->CreateEvent(type, tpl, notify, context, event);
}

EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger)
{
	ENTER("SetTimer", true, "event=%p type=%u trigger=%llu", event, type,
	      static_cast<unsigned long long>(trigger));
	return fw()->SetTimer(event, type, trigger);
}

EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index)
{
	ENTER("WaitForEvent", true, "count=%u", count);
	return fw()->WaitForEvent(count, events, index);
}

EFI_STATUS SignalEvent(EFI_EVENT event)
{
	ENTER("SignalEvent", true, "event=%p", event);
	return fw()->SignalEvent(event);
}

EFI_STATUS CloseEvent(EFI_EVENT event)
{
	ENTER("CloseEvent", true, "event=%p", event);
	return fw()->CloseEvent(event);
}

EFI_STATUS CheckEvent(EFI_EVENT event)
{
	ENTER("CheckEvent", true, "event=%p", event);
	return fw()->CheckEvent(event);
}

EFI_STATUS InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
				    VOID *interface)
{
	ENTER("InstallProtocolInterface", true, "guid=%s", guid_text(protocol).c_str());
	return fw()->InstallProtocolInterface(handle, protocol, type, interface);
}

EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface)
{
	ENTER("UninstallProtocolInterface", true, "guid=%s", guid_text(protocol).c_str());
	return fw()->UninstallProtocolInterface(handle, protocol, interface);
}

EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface)
{
	ENTER("HandleProtocol", true, "handle=%p guid=%s", handle, guid_text(protocol).c_str());
	return fw()->HandleProtocol(handle, protocol, interface);
}

EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key, UINTN *size,
			EFI_HANDLE *buffer)
{
	ENTER("LocateHandle", true, "type=%u guid=%s size=%u", type, guid_text(protocol).c_str(),
	      size ? *size : 0);
	return fw()->LocateHandle(type, protocol, key, size, buffer);
}

EFI_STATUS LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device)
{
	ENTER("LocateDevicePath", true, "guid=%s", guid_text(protocol).c_str());
	return fw()->LocateDevicePath(protocol, path, device);
}

EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, VOID *table)
{
	ENTER("InstallConfigurationTable", true, "guid=%s table=%p", guid_text(guid).c_str(), table);
	return fw()->InstallConfigurationTable(guid, table);
}

EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN key)
{
	ENTER("ExitBootServices", true, "image=%p key=%u", image, key);
	return fw()->ExitBootServices(image, key);
}

EFI_STATUS Stall(UINTN microseconds)
{
	ENTER("Stall", true, "us=%u", microseconds);
	return fw()->Stall(microseconds);
}

EFI_STATUS SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN size, CHAR16 *data)
{
	ENTER("SetWatchdogTimer", true, "timeout=%u", timeout);
	return fw()->SetWatchdogTimer(timeout, code, size, data);
}

EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE *driver, EFI_DEVICE_PATH_PROTOCOL *remaining,
			     BOOLEAN recursive)
{
	ENTER("ConnectController", true, "handle=%p", controller);
	return fw()->ConnectController(controller, driver, remaining, recursive);
}

EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child)
{
	ENTER("DisconnectController", true, "handle=%p driver=%p child=%p", controller, driver, child);
	return fw()->DisconnectController(controller, driver, child);
}

EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface, EFI_HANDLE agent,
			EFI_HANDLE controller, UINT32 attributes)
{
	ENTER("OpenProtocol", true, "handle=%p guid=%s attributes=%#x", handle, guid_text(protocol).c_str(),
	      attributes);
	return fw()->OpenProtocol(handle, protocol, interface, agent, controller, attributes);
}

EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent, EFI_HANDLE controller)
{
	ENTER("CloseProtocol", true, "handle=%p guid=%s", handle, guid_text(protocol).c_str());
	return fw()->CloseProtocol(handle, protocol, agent, controller);
}

EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key, UINTN *count,
			      EFI_HANDLE **buffer)
{
	ENTER("LocateHandleBuffer", true, "type=%u guid=%s", type, guid_text(protocol).c_str());
	return fw()->LocateHandleBuffer(type, protocol, key, count, buffer);
}

EFI_STATUS LocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface)
{
	ENTER("LocateProtocol", true, "guid=%s", guid_text(protocol).c_str());
	return fw()->LocateProtocol(protocol, registration, interface);
}

// Uses memmove, so source and destination may overlap. The copy happens even when a failure is
// injected, as the service has no status to return.
VOID CopyMem(VOID *destination, const VOID *source, UINTN length)
{
	EFI_STATUS ignored;
	fw()->enter("CopyMem", format("length=%u", length), &ignored, true);
	memmove(destination, source, length);
}

VOID SetMem(VOID *buffer, UINTN size, UINT8 value)
{
	EFI_STATUS ignored;
	fw()->enter("SetMem", format("size=%u value=%u", size, value), &ignored, true);
	memset(buffer, value, size);
}

EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, VOID *data)
{
	// Variable services pass false, since runtime services remain usable after ExitBootServices.
	ENTER("GetVariable", false, "name=%s guid=%s size=%u", to_utf8(name ? name : u"").c_str(),
	      guid_text(vendor).c_str(), size ? *size : 0);
	return fw()->GetVariable(name, vendor, attributes, size, data);
}

EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes, UINTN size,
		       const VOID *data)
{
	ENTER("SetVariable", false, "name=%s guid=%s attributes=%#x size=%u", to_utf8(name ? name : u"").c_str(),
	      guid_text(vendor).c_str(), attributes, size);
	return fw()->SetVariable(name, vendor, attributes, size, data);
}

EFI_STATUS SetVirtualAddressMap(UINTN size, UINTN descriptor_size, UINT32 version, EFI_MEMORY_DESCRIPTOR *map)
{
	ENTER("SetVirtualAddressMap", false, "size=%u descriptor_size=%u version=%u", size, descriptor_size,
	      version);
	return fw()->SetVirtualAddressMap(size, descriptor_size, version, map);
}

// Records the call and returns to the caller, so code that expects the reset to end execution runs
// on. The misuse entry then shows up in verify().
VOID ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN, VOID *)
{
	EFI_STATUS ignored;
	fw()->enter("ResetSystem", format("type=%u status=%#x", type, status), &ignored);
	fw()->misuse("ResetSystem called");
}

EFI_STATUS OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text)
{
	// Passes false because the method reports output after ExitBootServices with a message of its
	// own; true would report the same call twice.
	ENTER("ConOut.OutputString", false, "%s", to_utf8(text ? text : u"").c_str());
	return fw()->OutputString(text);
}

EFI_STATUS ConOutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN)
{
	ENTER("ConOut.Reset", false, "%s", "");
	return EFI_SUCCESS;
}

EFI_STATUS ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key)
{
	ENTER("ConIn.ReadKeyStroke", false, "%s", "");
	return fw()->ReadKeyStroke(key);
}

EFI_STATUS ConInReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN)
{
	ENTER("ConIn.Reset", false, "%s", "");
	return EFI_SUCCESS;
}

#undef ENTER

}  // namespace thunk

// Joins surrogate pairs into one code point before encoding. A surrogate without its partner is
// not dropped but encoded alone in three bytes, so it remains visible in logs and comparisons.
std::string to_utf8(const std::u16string &text)
{
	std::string out;
	for (size_t i = 0; i < text.size(); ++i) {
		uint32_t c = text[i];
		if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
		    text[i + 1] <= 0xdfff) {
			// For d83d de00 this is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which is then
			// written as f0 9f 98 80.
			c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00u);
			++i;
		}
		if (c < 0x80) {
			out += static_cast<char>(c);
		} else if (c < 0x800) {
			out += static_cast<char>(0xc0 | (c >> 6));
			out += static_cast<char>(0x80 | (c & 0x3f));
		} else if (c < 0x10000) {
			out += static_cast<char>(0xe0 | (c >> 12));
			out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
			out += static_cast<char>(0x80 | (c & 0x3f));
		} else {
			out += static_cast<char>(0xf0 | (c >> 18));
			out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
			out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
			out += static_cast<char>(0x80 | (c & 0x3f));
		}
	}
	return out;
}

// The lead byte alone decides the length; continuation bytes are masked but not checked. A
// sequence cut off by the end of the text falls through to a single unit holding the byte's value,
// so input must be valid UTF-8 for a meaningful result.
std::u16string to_utf16(const std::string &text)
{
	std::u16string out;
	for (size_t i = 0; i < text.size();) {
		uint8_t b = static_cast<uint8_t>(text[i]);
		uint32_t c = b;
		size_t n = 1;
		if (b >= 0xf0 && i + 3 < text.size()) {
			c = ((b & 0x07u) << 18) | ((text[i + 1] & 0x3fu) << 12) | ((text[i + 2] & 0x3fu) << 6) |
			    (text[i + 3] & 0x3fu);
			n = 4;
		} else if (b >= 0xe0 && i + 2 < text.size()) {
			// For e2 82 ac this gives 0x2000 | 0x80 | 0x2c = 0x20ac.
			c = ((b & 0x0fu) << 12) | ((text[i + 1] & 0x3fu) << 6) | (text[i + 2] & 0x3fu);
			n = 3;
		} else if (b >= 0xc0 && i + 1 < text.size()) {
			c = ((b & 0x1fu) << 6) | (text[i + 1] & 0x3fu);
			n = 2;
		}
		if (c >= 0x10000) {
			out += static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10));
			// The low ten bits can be taken without subtracting 0x10000 first, because that value
			// has none of them set.
			out += static_cast<char16_t>(0xdc00 + (c & 0x3ff));
		} else {
			out += static_cast<char16_t>(c);
		}
		i += n;
	}
	return out;
}

// The length 20 is the 4-byte header plus the 16-byte GUID. Its high byte stays 0 from the
// vector's initialization.
std::vector<uint8_t> vendor_media_node(const EFI_GUID &guid)
{
	std::vector<uint8_t> node(20);
	node[0] = MEDIA_DEVICE_PATH;
	node[1] = MEDIA_VENDOR_DP;
	node[2] = 20;
	memcpy(&node[4], &guid, sizeof(guid));
	return node;
}

std::vector<uint8_t> file_path_node(const std::u16string &path)
{
	// Header, characters and terminator: a path of 2 characters gives 4 + 2 * 3 = 10. The field
	// has 16 bits, so a path may have at most 32764 characters.
	uint16_t len = static_cast<uint16_t>(4 + 2 * (path.size() + 1));
	std::vector<uint8_t> node = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<uint8_t>(len),
				     static_cast<uint8_t>(len >> 8)};
	for (char16_t c : path) {
		node.push_back(static_cast<uint8_t>(c));
		node.push_back(static_cast<uint8_t>(c >> 8));
	}
	node.push_back(0);
	node.push_back(0);
	return node;
}

// Device paths are built from nodes without an end; new_device appends this one, so a path handed
// to it must not already carry an end node.
std::vector<uint8_t> end_node()
{
	return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
}

// Builds the state in dependency order: the arena first, then cleared tables, the thunks, the
// console and image handles, and finally the global system_table pointer. Only one instance may
// exist, because the thunks receive no context and find their firmware through current_.
FakeFirmware::FakeFirmware(const Options &options) : options_(options)
{
	if (current_) {
		ADD_FAILURE() << "only one FakeFirmware at a time";
		abort();
	}
	current_ = this;
	reset_cpu_registers();

	// Rounds up to whole pages, for example 5000 bytes to 8192. The mask works because the page
	// size is a power of two.
	arena_bytes_ = (options.arena_bytes + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
	uint32_t align = std::max(options.arena_alignment, EFI_PAGE_SIZE);
	// The extra align bytes leave room for moving the start up to a boundary: the move is at most
	// align - 1 bytes, so arena_bytes_ still fit behind it. The alignment must be a power of two
	// for the mask below.
	arena_mapping_bytes_ = arena_bytes_ + align;
	arena_mapping_ = mmap(nullptr, arena_mapping_bytes_, PROT_READ | PROT_WRITE,
			      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (arena_mapping_ == MAP_FAILED) {
		ADD_FAILURE() << "cannot map the page arena";
		abort();
	}
	arena_start_ = (address_of(arena_mapping_) + align - 1) & ~(align - 1);
	// Owner 0 marks a page as free. AllocatePages gives out positive owner numbers and
	// AllocatePool negative ones, which lets FreePages reject a pool.
	pages_.assign(arena_bytes_ / EFI_PAGE_SIZE, Page{0, EfiConventionalMemory, EFI_MEMORY_WB});

	// Clearing must come before the thunks and pointers are filled in. Members that are not
	// assigned later stay zero, such as the image's DeviceHandle until a test sets it.
	memset(&system_table_, 0, sizeof(system_table_));
	memset(&boot_services_, 0, sizeof(boot_services_));
	memset(&runtime_services_, 0, sizeof(runtime_services_));
	memset(&con_out_, 0, sizeof(con_out_));
	memset(&con_out_mode_, 0, sizeof(con_out_mode_));
	memset(&con_in_, 0, sizeof(con_in_));
	memset(&loaded_image_, 0, sizeof(loaded_image_));

	install_service_thunks();

	firmware_vendor_ = u"Tovak fake firmware";
	system_table_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
	system_table_.Hdr.Revision = (2u << 16) | 70;
	system_table_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
	system_table_.FirmwareVendor = &firmware_vendor_[0];
	system_table_.FirmwareRevision = 0x10000;
	system_table_.BootServices = &boot_services_;
	system_table_.RuntimeServices = &runtime_services_;
	system_table_.ConOut = &con_out_;
	// Both outputs share one protocol, so error output lands in the same console record as normal
	// output.
	system_table_.StdErr = &con_out_;
	system_table_.ConIn = &con_in_;

	console_handle_ = new_handle();
	install(console_handle_, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &con_out_);
	install(console_handle_, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &con_in_);
	system_table_.ConsoleOutHandle = console_handle_;
	system_table_.StandardErrorHandle = console_handle_;
	system_table_.ConsoleInHandle = console_handle_;

	event_tokens_.emplace_back(new char(0));
	// The key event has no signalled state of its own in use: WaitForEvent and CheckEvent look at
	// whether keys_ holds a key. It belongs to the firmware, so CloseEvent refuses it and verify()
	// does not count it as a leak.
	key_event_ = event_tokens_.back().get();
	events_[key_event_] = Event{EVT_NOTIFY_WAIT, false, false, false};
	con_in_.WaitForKey = key_event_;

	image_handle_ = new_handle();
	loaded_image_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
	loaded_image_.SystemTable = &system_table_;
	loaded_image_.ImageCodeType = EfiLoaderCode;
	loaded_image_.ImageDataType = EfiLoaderData;
	install(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);
	update_tables();

	::system_table = &system_table_;
}

// Does not run verify(), so leaks and misuse go unnoticed unless they are asked for before this
// point. All arena pointers become invalid here.
FakeFirmware::~FakeFirmware()
{
	::system_table = nullptr;
	current_ = nullptr;
	munmap(arena_mapping_, arena_mapping_bytes_);
}

// Fills each service either with a logging thunk or with a refusing stub. To support a refused
// service, replace its REFUSE line by a thunk that calls a method.
void FakeFirmware::install_service_thunks()
{
	EFI_BOOT_SERVICES &bs = boot_services_;
	bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
	bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
	bs.RaiseTPL = thunk::RaiseTPL;
	bs.RestoreTPL = thunk::RestoreTPL;
	bs.AllocatePages = thunk::AllocatePages;
	bs.FreePages = thunk::FreePages;
	bs.GetMemoryMap = thunk::GetMemoryMap;
	bs.AllocatePool = thunk::AllocatePool;
	bs.FreePool = thunk::FreePool;
	bs.CreateEvent = thunk::CreateEvent;
	bs.SetTimer = thunk::SetTimer;
	bs.WaitForEvent = thunk::WaitForEvent;
	bs.SignalEvent = thunk::SignalEvent;
	bs.CloseEvent = thunk::CloseEvent;
	bs.CheckEvent = thunk::CheckEvent;
	bs.InstallProtocolInterface = thunk::InstallProtocolInterface;
	REFUSE(bs, ReinstallProtocolInterface);
	bs.UninstallProtocolInterface = thunk::UninstallProtocolInterface;
	bs.HandleProtocol = thunk::HandleProtocol;
	REFUSE(bs, RegisterProtocolNotify);
	bs.LocateHandle = thunk::LocateHandle;
	bs.LocateDevicePath = thunk::LocateDevicePath;
	bs.InstallConfigurationTable = thunk::InstallConfigurationTable;
	REFUSE(bs, LoadImage);
	REFUSE(bs, StartImage);
	REFUSE(bs, Exit);
	REFUSE(bs, UnloadImage);
	bs.ExitBootServices = thunk::ExitBootServices;
	REFUSE(bs, GetNextMonotonicCount);
	bs.Stall = thunk::Stall;
	bs.SetWatchdogTimer = thunk::SetWatchdogTimer;
	bs.ConnectController = thunk::ConnectController;
	bs.DisconnectController = thunk::DisconnectController;
	bs.OpenProtocol = thunk::OpenProtocol;
	bs.CloseProtocol = thunk::CloseProtocol;
	REFUSE(bs, OpenProtocolInformation);
	REFUSE(bs, ProtocolsPerHandle);
	bs.LocateHandleBuffer = thunk::LocateHandleBuffer;
	bs.LocateProtocol = thunk::LocateProtocol;
	bs.InstallMultipleProtocolInterfaces = install_multiple;
	bs.UninstallMultipleProtocolInterfaces = refuse_multiple;
	REFUSE(bs, CalculateCrc32);
	bs.CopyMem = thunk::CopyMem;
	bs.SetMem = thunk::SetMem;
	REFUSE(bs, CreateEventEx);

	EFI_RUNTIME_SERVICES &rt = runtime_services_;
	rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
	rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
	REFUSE(rt, GetTime);
	REFUSE(rt, SetTime);
	REFUSE(rt, GetWakeupTime);
	REFUSE(rt, SetWakeupTime);
	rt.SetVirtualAddressMap = thunk::SetVirtualAddressMap;
	REFUSE(rt, ConvertPointer);
	rt.GetVariable = thunk::GetVariable;
	REFUSE(rt, GetNextVariableName);
	rt.SetVariable = thunk::SetVariable;
	REFUSE(rt, GetNextHighMonotonicCount);
	rt.ResetSystem = thunk::ResetSystem;
	REFUSE(rt, UpdateCapsule);
	REFUSE(rt, QueryCapsuleCapabilities);
	REFUSE(rt, QueryVariableInfo);

	con_out_.Reset = thunk::ConOutReset;
	con_out_.OutputString = thunk::OutputString;
	REFUSE(con_out_, TestString);
	REFUSE(con_out_, QueryMode);
	REFUSE(con_out_, SetMode);
	REFUSE(con_out_, SetAttribute);
	REFUSE(con_out_, ClearScreen);
	REFUSE(con_out_, SetCursorPosition);
	REFUSE(con_out_, EnableCursor);
	con_out_mode_.MaxMode = 1;
	con_out_.Mode = &con_out_mode_;

	con_in_.Reset = thunk::ConInReset;
	con_in_.ReadKeyStroke = thunk::ReadKeyStroke;
}

void FakeFirmware::set_load_options(const std::u16string &text, bool with_nul)
{
	// The image protocol points into this copy, so the text passed in may go away. A later call
	// replaces the options and the old pointer must not be used any more.
	load_options_ = text;
	loaded_image_.LoadOptions = &load_options_[0];
	// The size is in bytes: "ab" gives 6 with the terminator and 4 without it. The terminator is
	// in memory in both cases, and only the reported size differs.
	loaded_image_.LoadOptionsSize = static_cast<UINT32>(2 * (text.size() + (with_nul ? 1 : 0)));
}

// --- call log and failure injection

std::vector<std::string> FakeFirmware::call_names() const
{
	std::vector<std::string> names;
	for (const Call &c : calls_)
		names.push_back(c.name);
	return names;
}

// Keeps the order of the calls, not of the names given, so a test can compare the sequence of a
// few services and ignore the rest. A name listed twice yields its calls twice.
std::vector<std::string> FakeFirmware::calls_named(std::initializer_list<const char *> names) const
{
	std::vector<std::string> out;
	for (const Call &c : calls_) {
		for (const char *n : names) {
			if (c.name == n)
				out.push_back(c.name);
		}
	}
	return out;
}

std::vector<std::string> FakeFirmware::call_details(const std::string &name) const
{
	std::vector<std::string> out;
	for (const Call &c : calls_) {
		if (c.name == name)
			out.push_back(c.detail);
	}
	return out;
}

int FakeFirmware::call_count(const std::string &name) const
{
	return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
					      [&](const Call &c) { return c.name == name; }));
}

// nth counts matching calls from now on, starting at 1, and times says how many calls fail from
// there. A negative times never runs out.
void FakeFirmware::fail(const std::string &name, EFI_STATUS status, int nth, int times)
{
	injections_.push_back(Injection{name, status, nth, times});
}

bool FakeFirmware::enter(const std::string &name, const std::string &detail, EFI_STATUS *status,
			 bool boot_service)
{
	// Logged before an injection is considered, so calls that were made to fail are in the log as
	// well.
	calls_.push_back(Call{name, detail});
	// Only reported: the call still proceeds to an injection or to the method.
	if (boot_service && exited_)
		misuse(name + " after ExitBootServices");
	for (Injection &i : injections_) {
		if (i.name != name || i.remaining == 0)
			continue;
		// With nth = 2 and times = 1 the first call brings the countdown to 1 and passes, and the
		// second brings it to 0 and fails. With times = 2 the third call fails too, since the
		// countdown stays at or below 0.
		if (--i.countdown > 0)
			continue;
		if (i.remaining > 0)
			--i.remaining;
		*status = i.status;
		// The first injection that fires ends the search, so later ones for the same name do not
		// count this call.
		return true;
	}
	return false;
}

// --- memory

bool FakeFirmware::in_arena(uint64_t address, uint64_t bytes) const
{
	// The last comparison rejects a range whose end wraps around 64 bits. A range of 0 bytes is
	// accepted, even at the arena's very end.
	return address >= arena_start_ && address + bytes <= arena_end() && address + bytes >= address;
}

// Lets a test shape the memory map. The pages lose their owner, and with a type other than
// conventional memory they are no longer available to the allocator. The address must be
// page-aligned, while the length is rounded up to pages.
void FakeFirmware::set_pages(uint32_t address, uint32_t bytes, EFI_MEMORY_TYPE type, uint64_t attribute)
{
	if (!in_arena(address, bytes) || address % EFI_PAGE_SIZE) {
		ADD_FAILURE() << "set_pages outside the arena";
		return;
	}
	for (uint32_t i = page_index(address); i < page_index(address) + pages_for(bytes); ++i)
		pages_[i] = Page{0, type, attribute};
	change_map();
}

bool FakeFirmware::find_free(uint32_t pages, uint64_t highest, uint32_t *start) const
{
	if (pages == 0 || pages > pages_.size())
		return false;
	// Top-down, as firmware tends to allocate.
	for (int64_t first = static_cast<int64_t>(pages_.size()) - pages; first >= 0; --first) {
		// Address of the block's last byte, as the limit is inclusive. In an arena of 4 pages at
		// 0x10000000, a request for 2 pages up to 0x10002fff skips the block at page 2, which ends
		// at 0x10003fff, and takes page 1, which ends exactly at the limit.
		uint64_t end = arena_start_ + (static_cast<uint64_t>(first) + pages) * EFI_PAGE_SIZE - 1;
		if (end > highest)
			continue;
		bool free = true;
		for (uint32_t i = 0; i < pages && free; ++i) {
			const Page &p = pages_[first + i];
			// A page must be both unowned and conventional: one reserved through set_pages has no
			// owner but must not be given out.
			free = p.owner == 0 && p.type == EfiConventionalMemory;
		}
		if (free) {
			*start = arena_start_ + static_cast<uint32_t>(first) * EFI_PAGE_SIZE;
			return true;
		}
	}
	return false;
}

// Checks the whole range before it changes a page, so a refused request leaves the records as they
// were. Page attributes are kept.
bool FakeFirmware::take_pages(uint32_t start, uint32_t pages, int32_t owner, EFI_MEMORY_TYPE type)
{
	if (!in_arena(start, static_cast<uint64_t>(pages) * EFI_PAGE_SIZE))
		return false;
	uint32_t first = page_index(start);
	for (uint32_t i = 0; i < pages; ++i) {
		const Page &p = pages_[first + i];
		if (p.owner != 0 || p.type != EfiConventionalMemory)
			return false;
	}
	for (uint32_t i = 0; i < pages; ++i) {
		pages_[first + i].owner = owner;
		pages_[first + i].type = type;
	}
	change_map();
	return true;
}

EFI_STATUS FakeFirmware::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
				       EFI_PHYSICAL_ADDRESS *memory)
{
	if (!memory || memory_type >= EfiMaxMemoryType || type >= MaxAllocateType)
		return EFI_INVALID_PARAMETER;
	uint32_t start;
	// A fixed address is either free as a whole or refused with EFI_NOT_FOUND. The other types
	// search from the top, where only AllocateMaxAddress reads *memory as its limit.
	if (type == AllocateAddress) {
		if (*memory % EFI_PAGE_SIZE)
			return EFI_NOT_FOUND;
		if (!in_arena(*memory, static_cast<uint64_t>(pages) * EFI_PAGE_SIZE))
			return EFI_NOT_FOUND;
		start = static_cast<uint32_t>(*memory);
	} else {
		uint64_t highest = type == AllocateMaxAddress ? *memory : 0xffffffffull;
		if (!find_free(pages, highest, &start))
			return EFI_OUT_OF_RESOURCES;
	}
	int32_t owner = next_page_owner_++;
	if (!take_pages(start, pages, owner, memory_type))
		return EFI_NOT_FOUND;
	// The entry remains after the pages are freed. verify() decides by the owner number in the
	// page records, which is new for each allocation, so reuse of the same pages is not mistaken
	// for a leak.
	page_ranges_[owner] = PageRange{start, pages, memory_type};
	++page_allocations_;
	*memory = start;
	return EFI_SUCCESS;
}

// Accepts part of an allocation, or a range that spans several, as long as each page belongs to
// AllocatePages. All pages are checked before one is released, so a refused call changes nothing.
EFI_STATUS FakeFirmware::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
	if (memory % EFI_PAGE_SIZE || pages == 0 || !in_arena(memory, static_cast<uint64_t>(pages) * EFI_PAGE_SIZE)) {
		misuse(format("FreePages(%#llx, %u) of memory that was not allocated",
			      static_cast<unsigned long long>(memory), pages));
		return EFI_NOT_FOUND;
	}
	uint32_t first = page_index(static_cast<uint32_t>(memory));
	for (uint32_t i = 0; i < pages; ++i) {
		if (pages_[first + i].owner <= 0) {
			misuse(format("FreePages(%#llx, %u) of memory that was not allocated by AllocatePages",
				      static_cast<unsigned long long>(memory), pages));
			return EFI_NOT_FOUND;
		}
	}
	// The type returns to conventional memory whatever it was before, while the memory attribute
	// survives.
	for (uint32_t i = 0; i < pages; ++i)
		pages_[first + i] = Page{0, EfiConventionalMemory, pages_[first + i].attribute};
	change_map();
	return EFI_SUCCESS;
}

// Merges neighbouring pages by type and attribute but not by owner, so two adjacent allocations of
// one type form a single entry. Pages of types A, A, B, A give three entries of 2, 1 and 1 pages.
// The extra descriptors follow at the end, unsorted and unmerged.
std::vector<EFI_MEMORY_DESCRIPTOR> FakeFirmware::memory_map() const
{
	std::vector<EFI_MEMORY_DESCRIPTOR> map;
	for (uint32_t i = 0; i < pages_.size();) {
		uint32_t j = i + 1;
		while (j < pages_.size() && pages_[j].type == pages_[i].type &&
		       pages_[j].attribute == pages_[i].attribute)
			++j;
		EFI_MEMORY_DESCRIPTOR d = {};
		d.Type = pages_[i].type;
		d.PhysicalStart = arena_start_ + static_cast<uint64_t>(i) * EFI_PAGE_SIZE;
		d.NumberOfPages = j - i;
		d.Attribute = pages_[i].attribute;
		map.push_back(d);
		i = j;
	}
	map.insert(map.end(), extra_descriptors_.begin(), extra_descriptors_.end());
	return map;
}

EFI_STATUS FakeFirmware::GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
				      UINTN *descriptor_size, UINT32 *descriptor_version)
{
	if (!map_size)
		return EFI_INVALID_PARAMETER;
	std::vector<EFI_MEMORY_DESCRIPTOR> descriptors = memory_map();
	// Runs on each call, the ones that only ask for the size included, so a transform that adds
	// entries also changes the size needed.
	if (map_transform)
		map_transform(descriptors);
	// The distance between entries, which may be larger than the structure; callers have to step
	// by the reported size and not by sizeof. Three entries at a stride of 48 need 144 bytes.
	UINTN stride = options_.descriptor_size;
	UINTN needed = static_cast<UINTN>(descriptors.size()) * stride;
	UINTN reported = stride;
	// Lets one chosen call report another descriptor size. The entries are still laid out with the
	// real stride, and later calls report the real size again.
	if (descriptor_size_countdown_ > 0 && --descriptor_size_countdown_ == 0)
		reported = reported_descriptor_size_;
	// Written before the size check, so a caller whose buffer is too small already learns the
	// stride and can add room for more entries. The map key is only given out on success.
	if (descriptor_size)
		*descriptor_size = reported;
	if (descriptor_version)
		*descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
	if (*map_size < needed) {
		*map_size = needed;
		return EFI_BUFFER_TOO_SMALL;
	}
	if (!map || !map_key)
		return EFI_INVALID_PARAMETER;
	uint8_t *out = reinterpret_cast<uint8_t *>(map);
	// Clears the padding between the structures when the stride exceeds their size.
	memset(out, 0, needed);
	for (size_t i = 0; i < descriptors.size(); ++i)
		memcpy(out + i * stride, &descriptors[i], sizeof(EFI_MEMORY_DESCRIPTOR));
	*map_size = needed;
	*map_key = map_key_;
	return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer)
{
	if (!buffer || type >= EfiMaxMemoryType)
		return EFI_INVALID_PARAMETER;
	// Each pool gets whole pages of its own, at least one even for size 0. A pool of 5000 bytes
	// takes 2 pages and leaves 3192 bytes of slack to detect overruns.
	uint32_t pages = std::max<uint32_t>(1, pages_for(size));
	uint32_t start;
	// The size is checked first because the rounding in pages_for wraps for sizes within a page of
	// the 32-bit maximum.
	if (size > 0xffffffffu - EFI_PAGE_SIZE || !find_free(pages, 0xffffffffull, &start))
		return EFI_OUT_OF_RESOURCES;
	// Counts downwards: negative owners keep pools apart from page allocations.
	int32_t owner = next_pool_owner_--;
	take_pages(start, pages, owner, type);
	pools_[start] = Pool{size, pages, type, pool_sequence_++};
	++pool_allocations_;
	// Old contents, not zeros: the stub must not rely on a cleared pool.
	uint8_t *p = static_cast<uint8_t *>(pointer_to(start));
	memset(p, 0x5a, size);
	// Must cover everything up to the page end, because pool_intact checks each of these bytes.
	memset(p + size, kPoolSlackPattern, pages * EFI_PAGE_SIZE - size);
	*buffer = p;
	return EFI_SUCCESS;
}

// Finds writes between the pool's end and its last page's end. Writes further on, or ones that
// happen to store the pattern's value, are not seen.
bool FakeFirmware::pool_intact(uint32_t address, const Pool &pool) const
{
	const uint8_t *p = static_cast<const uint8_t *>(pointer_to(address));
	for (uint32_t i = pool.size; i < pool.pages * EFI_PAGE_SIZE; ++i) {
		if (p[i] != kPoolSlackPattern)
			return false;
	}
	return true;
}

EFI_STATUS FakeFirmware::FreePool(VOID *buffer)
{
	// Only the exact start address of a live pool matches, so a pointer into a pool and a second
	// free are both reported as misuse.
	auto it = pools_.find(address_of(buffer));
	if (it == pools_.end()) {
		misuse(format("FreePool(%p) of memory that is no pool", buffer));
		return EFI_INVALID_PARAMETER;
	}
	// An overrun is reported but does not stop the free, so the pool is not reported again as a
	// leak.
	if (!pool_intact(it->first, it->second))
		misuse(format("pool %p of %u bytes was written past its end", buffer, it->second.size));
	// Called while the pool still exists and its contents are unchanged, so a test can inspect
	// what is about to be released.
	if (free_pool_hook)
		free_pool_hook(buffer, it->second.size);
	uint32_t first = page_index(it->first);
	for (uint32_t i = 0; i < it->second.pages; ++i)
		pages_[first + i] = Page{0, EfiConventionalMemory, pages_[first + i].attribute};
	pools_.erase(it);
	change_map();
	return EFI_SUCCESS;
}

EFI_MEMORY_TYPE FakeFirmware::page_type(uint32_t address) const
{
	// EfiMaxMemoryType stands for an address outside the arena, as it is no valid allocation type.
	if (!in_arena(address, 1))
		return EfiMaxMemoryType;
	return pages_[page_index(address)].type;
}

bool FakeFirmware::page_allocated(uint32_t address) const
{
	return in_arena(address, 1) && pages_[page_index(address)].owner != 0;
}

std::vector<const void *> FakeFirmware::pools() const
{
	// pools_ is ordered by address, and allocation runs from the top down, so the sequence number
	// is needed to return the pools in the order they were allocated.
	std::vector<std::pair<uint64_t, uint32_t>> order;
	for (const auto &p : pools_)
		order.push_back({p.second.sequence, p.first});
	std::sort(order.begin(), order.end());
	std::vector<const void *> out;
	for (const auto &o : order)
		out.push_back(pointer_to(o.second));
	return out;
}

uint32_t FakeFirmware::pool_size(const void *p) const
{
	// Needs the pool's start address. An unknown pointer gives 0, the same as a pool of size 0;
	// pool_type tells the two apart.
	auto it = pools_.find(address_of(p));
	return it == pools_.end() ? 0 : it->second.size;
}

EFI_MEMORY_TYPE FakeFirmware::pool_type(const void *p) const
{
	auto it = pools_.find(address_of(p));
	return it == pools_.end() ? EfiMaxMemoryType : it->second.type;
}

// Gathers problems as lines of text; an empty result means none were found. It changes nothing and
// may be called repeatedly, but the checks added by other fakes run too, so those objects must
// still be alive.
std::string FakeFirmware::verify() const
{
	std::string report;
	auto kept = [&](uint32_t start, uint32_t bytes) {
		for (uint32_t k : kept_) {
			// An allocation is excused when a kept address lies anywhere inside it, not only at
			// its start. The order of the two tests prevents the subtraction from wrapping.
			if (k >= start && k - start < bytes)
				return true;
		}
		return false;
	};
	for (const auto &p : pools_) {
		if (!pool_intact(p.first, p.second))
			report += format("pool %#x of %u bytes was written past its end\n", p.first, p.second.size);
		// A pool of size 0 is treated as one byte long, as otherwise no address could mark it as
		// kept.
		if (!kept(p.first, std::max<uint32_t>(p.second.size, 1)))
			report += format("pool %#x of %u bytes (type %u) was not freed\n", p.first, p.second.size,
					 p.second.type);
	}
	for (const auto &r : page_ranges_) {
		uint32_t first = page_index(r.second.start);
		uint32_t left = 0;
		// Counts only pages that still carry this allocation's number. After freeing 1 of 3 pages
		// the report says that 2 of the 3 were not freed.
		for (uint32_t i = 0; i < r.second.pages; ++i)
			left += pages_[first + i].owner == r.first;
		if (left && !kept(r.second.start, r.second.pages * EFI_PAGE_SIZE))
			report += format("%u of the %u pages allocated at %#x were not freed\n", left,
					 r.second.pages, r.second.start);
	}
	for (const auto &e : events_) {
		if (e.first != key_event_ && !e.second.closed)
			report += format("event %p was not closed\n", e.first);
	}
	for (const std::string &m : misuse_)
		report += m + "\n";
	for (const auto &check : checks_)
		report += check();
	return report;
}

// --- handles and protocols

EFI_HANDLE FakeFirmware::new_handle()
{
	Handle h;
	// The handle value is the address of a separately allocated byte. It is unique among the
	// handles and stays the same when the record holding it is moved.
	h.token.reset(new char(0));
	EFI_HANDLE handle = h.token.get();
	handles_.push_back(std::move(h));
	return handle;
}

FakeFirmware::Handle *FakeFirmware::handle_record(EFI_HANDLE handle)
{
	for (Handle &h : handles_) {
		if (h.token.get() == handle)
			return &h;
	}
	return nullptr;
}

const FakeFirmware::Handle *FakeFirmware::handle_record(EFI_HANDLE handle) const
{
	for (const Handle &h : handles_) {
		if (h.token.get() == handle)
			return &h;
	}
	return nullptr;
}

// The tests' direct way to install: it replaces an existing interface, whereas the
// InstallProtocolInterface service refuses a duplicate. The interface is stored as a pointer and
// must outlive its use.
void FakeFirmware::install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface)
{
	Handle *h = handle_record(handle);
	if (!h) {
		ADD_FAILURE() << "install on an unknown handle";
		return;
	}
	for (auto &p : h->protocols) {
		if (p.first == guid) {
			p.second = interface;
			return;
		}
	}
	h->protocols.push_back({guid, interface});
}

void FakeFirmware::uninstall(EFI_HANDLE handle, const EFI_GUID &guid)
{
	Handle *h = handle_record(handle);
	if (!h)
		return;
	h->protocols.erase(std::remove_if(h->protocols.begin(), h->protocols.end(),
					  [&](const std::pair<EFI_GUID, void *> &p) { return p.first == guid; }),
			   h->protocols.end());
}

// Returns NULL both for a missing protocol and for one installed with a NULL interface. Callers
// that use it as a presence test therefore treat the second as absent; HandleProtocol walks the
// list itself and finds it.
void *FakeFirmware::protocol_of(EFI_HANDLE handle, const EFI_GUID &guid) const
{
	const Handle *h = handle_record(handle);
	if (!h)
		return nullptr;
	for (const auto &p : h->protocols) {
		if (p.first == guid)
			return p.second;
	}
	return nullptr;
}

EFI_HANDLE FakeFirmware::new_device(const std::vector<uint8_t> &device_path, const EFI_GUID *guid,
				    void *interface)
{
	EFI_HANDLE handle = new_handle();
	Handle *h = handle_record(handle);
	h->device_path = device_path;
	std::vector<uint8_t> end = end_node();
	// The end node has to be appended before data() is taken below, since the insertion may move
	// the bytes and leave the installed pointer dangling.
	h->device_path.insert(h->device_path.end(), end.begin(), end.end());
	install(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, h->device_path.data());
	if (guid)
		install(handle, *guid, interface);
	return handle;
}

// NULL selects all handles. The result follows the order of creation, which makes the locate
// services predictable for a test.
std::vector<EFI_HANDLE> FakeFirmware::handles_with(const EFI_GUID *protocol) const
{
	std::vector<EFI_HANDLE> out;
	for (const Handle &h : handles_) {
		if (!protocol || protocol_of(h.token.get(), *protocol))
			out.push_back(h.token.get());
	}
	return out;
}

EFI_STATUS FakeFirmware::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
						  EFI_INTERFACE_TYPE, VOID *interface)
{
	if (!handle || !protocol)
		return EFI_INVALID_PARAMETER;
	// A NULL handle asks for a new one, which is passed back through the same pointer.
	if (!*handle)
		*handle = new_handle();
	else if (!handle_record(*handle))
		return EFI_INVALID_PARAMETER;
	if (protocol_of(*handle, *protocol))
		return EFI_INVALID_PARAMETER;
	install(*handle, *protocol, interface);
	return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface)
{
	if (!protocol || !handle_record(handle) || protocol_of(handle, *protocol) != interface)
		return EFI_NOT_FOUND;
	uninstall(handle, *protocol);
	return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface)
{
	if (!protocol || !interface)
		return EFI_INVALID_PARAMETER;
	*interface = nullptr;
	const Handle *h = handle_record(handle);
	if (!h)
		return EFI_INVALID_PARAMETER;
	for (const auto &p : h->protocols) {
		if (p.first == *protocol) {
			*interface = p.second;
			return EFI_SUCCESS;
		}
	}
	return EFI_UNSUPPORTED;
}

EFI_STATUS FakeFirmware::OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface,
				      EFI_HANDLE, EFI_HANDLE, UINT32 attributes)
{
	// A test for presence has no use for the interface, so the caller's pointer, which may be NULL
	// here, is replaced by a local one and left unwritten. For other attributes this is the same
	// as HandleProtocol: agents and exclusive opens are not tracked.
	if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
		VOID *ignored;
		return HandleProtocol(handle, protocol, &ignored);
	}
	return HandleProtocol(handle, protocol, interface);
}

EFI_STATUS FakeFirmware::CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE, EFI_HANDLE)
{
	// Opens are not counted, so this only confirms that the protocol is there and cannot detect an
	// unbalanced close.
	if (!protocol || !protocol_of(handle, *protocol))
		return EFI_NOT_FOUND;
	return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *,
				      UINTN *buffer_size, EFI_HANDLE *buffer)
{
	if (!buffer_size || (type == ByProtocol && !protocol) || type == ByRegisterNotify)
		return EFI_INVALID_PARAMETER;
	std::vector<EFI_HANDLE> found = handles_with(type == ByProtocol ? protocol : nullptr);
	if (found.empty())
		return EFI_NOT_FOUND;
	UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
	// Supports the usual two calls: the first with size 0 gets the bytes needed, the second fills
	// the buffer. Without a match the answer is EFI_NOT_FOUND, whatever the size.
	if (*buffer_size < needed) {
		*buffer_size = needed;
		return EFI_BUFFER_TOO_SMALL;
	}
	if (!buffer)
		return EFI_INVALID_PARAMETER;
	std::copy(found.begin(), found.end(), buffer);
	*buffer_size = needed;
	return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *,
					    UINTN *count, EFI_HANDLE **buffer)
{
	if (!count || !buffer || (type == ByProtocol && !protocol) || type == ByRegisterNotify)
		return EFI_INVALID_PARAMETER;
	std::vector<EFI_HANDLE> found = handles_with(type == ByProtocol ? protocol : nullptr);
	if (found.empty())
		return EFI_NOT_FOUND;
	VOID *pool;
	// Allocated by the method directly, so the log shows no AllocatePool call and a failure
	// injected for it does not apply. It is an ordinary pool all the same, which the caller must
	// free or verify() reports it.
	EFI_STATUS status = AllocatePool(EfiBootServicesData, static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE)),
					 &pool);
	if (EFI_ERROR(status))
		return status;
	std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE *>(pool));
	*buffer = static_cast<EFI_HANDLE *>(pool);
	*count = static_cast<UINTN>(found.size());
	return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::LocateProtocol(const EFI_GUID *protocol, VOID *, VOID **interface)
{
	if (!protocol || !interface)
		return EFI_INVALID_PARAMETER;
	*interface = nullptr;
	// The first handle created with the protocol wins when several carry it.
	for (const Handle &h : handles_) {
		for (const auto &p : h.protocols) {
			if (p.first == *protocol) {
				*interface = p.second;
				return EFI_SUCCESS;
			}
		}
	}
	return EFI_NOT_FOUND;
}

// Finds the handle whose device path is the longest prefix of the wanted path, then moves *path to
// the first node behind that prefix. If a 20-byte device node is followed by a file node, the
// device's handle is returned and *path points at the file node. On failure both outputs are left
// alone.
EFI_STATUS FakeFirmware::LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
					  EFI_HANDLE *device)
{
	if (!protocol || !path || !*path || !device)
		return EFI_INVALID_PARAMETER;
	const uint8_t *wanted = reinterpret_cast<const uint8_t *>(*path);
	size_t wanted_bytes = device_path_bytes(*path);
	const Handle *best = nullptr;
	size_t best_bytes = 0;
	for (const Handle &h : handles_) {
		if (h.device_path.empty() || !protocol_of(h.token.get(), *protocol))
			continue;
		size_t n = device_path_bytes(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(h.device_path.data()));
		// Lengths exclude the end node, so a device path equal to the wanted one matches as well
		// and leaves *path at the end node. The strict comparison keeps the earlier handle when
		// two are equally long.
		if (n <= wanted_bytes && memcmp(h.device_path.data(), wanted, n) == 0 &&
		    (!best || n > best_bytes)) {
			// Node boundaries must agree: walk the wanted path by nodes.
			size_t at = 0;
			// Equal bytes are not enough: for a prefix of 20 bytes, wanted nodes of 20 bytes reach
			// 20 exactly, while nodes of 12 and 12 bytes step from 12 to 24 and are rejected.
			while (at < n) {
				uint16_t len = static_cast<uint16_t>(wanted[at + 2] | (wanted[at + 3] << 8));
				if (len < 4)
					break;
				at += len;
			}
			if (at == n) {
				best = &h;
				best_bytes = n;
			}
		}
	}
	if (!best)
		return EFI_NOT_FOUND;
	*device = best->token.get();
	*path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(wanted + best_bytes));
	return EFI_SUCCESS;
}

// Binds no driver and only checks that the handle exists.
EFI_STATUS FakeFirmware::ConnectController(EFI_HANDLE controller, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN)
{
	return handle_record(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS FakeFirmware::DisconnectController(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE)
{
	return handle_record(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// --- configuration tables

void FakeFirmware::update_tables()
{
	// The system table holds a raw pointer into tables_, which may move when it grows. This has to
	// run after each insertion or removal.
	system_table_.NumberOfTableEntries = static_cast<UINTN>(tables_.size());
	system_table_.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

// Adds without looking for the same GUID; when there are duplicates, table_of returns the first.
// Unlike the service, it does not call change_map.
void FakeFirmware::add_table(const EFI_GUID &guid, void *table)
{
	tables_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
	update_tables();
}

void *FakeFirmware::table_of(const EFI_GUID &guid) const
{
	for (const EFI_CONFIGURATION_TABLE &t : tables_) {
		if (t.VendorGuid == guid)
			return t.VendorTable;
	}
	return nullptr;
}

// Tells an entry with a NULL table from a missing one, which table_of cannot.
bool FakeFirmware::has_table(const EFI_GUID &guid) const
{
	for (const EFI_CONFIGURATION_TABLE &t : tables_) {
		if (t.VendorGuid == guid)
			return true;
	}
	return false;
}

EFI_STATUS FakeFirmware::InstallConfigurationTable(const EFI_GUID *guid, VOID *table)
{
	if (!guid)
		return EFI_INVALID_PARAMETER;
	for (size_t i = 0; i < tables_.size(); ++i) {
		if (tables_[i].VendorGuid == *guid) {
			// The pointer decides the operation: a table replaces the existing entry, NULL removes
			// it. NULL for a GUID that is not present fails with EFI_NOT_FOUND.
			if (table)
				tables_[i].VendorTable = table;
			else
				tables_.erase(tables_.begin() + static_cast<long>(i));
			update_tables();
			change_map();
			return EFI_SUCCESS;
		}
	}
	if (!table)
		return EFI_NOT_FOUND;
	add_table(*guid, table);
	change_map();
	return EFI_SUCCESS;
}

// --- variables

FakeFirmware::VariableKey FakeFirmware::variable_key(const std::u16string &name, const EFI_GUID &vendor)
{
	// The GUID becomes a string of its raw bytes, so that the pair can be compared as a key
	// without an ordering for EFI_GUID.
	return {name, std::string(reinterpret_cast<const char *>(&vendor), sizeof(vendor))};
}

void FakeFirmware::set_variable(const std::u16string &name, const EFI_GUID &vendor, uint32_t attributes,
				const std::vector<uint8_t> &data)
{
	variables_[variable_key(name, vendor)] = Variable{attributes, data};
}

bool FakeFirmware::has_variable(const std::u16string &name, const EFI_GUID &vendor) const
{
	return variables_.count(variable_key(name, vendor)) != 0;
}

std::vector<uint8_t> FakeFirmware::variable(const std::u16string &name, const EFI_GUID &vendor) const
{
	auto it = variables_.find(variable_key(name, vendor));
	// A missing variable and an empty one both give an empty vector; has_variable tells them
	// apart.
	return it == variables_.end() ? std::vector<uint8_t>() : it->second.data;
}

EFI_STATUS FakeFirmware::GetVariable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
				     UINTN *data_size, VOID *data)
{
	if (!name || !vendor || !data_size)
		return EFI_INVALID_PARAMETER;
	auto it = variables_.find(variable_key(name, *vendor));
	if (it == variables_.end())
		return EFI_NOT_FOUND;
	UINTN size = static_cast<UINTN>(it->second.data.size());
	// Reports the size needed and writes neither data nor attributes. A variable without data can
	// be read with a NULL buffer.
	if (*data_size < size) {
		*data_size = size;
		return EFI_BUFFER_TOO_SMALL;
	}
	if (!data && size)
		return EFI_INVALID_PARAMETER;
	if (size)
		memcpy(data, it->second.data.data(), size);
	*data_size = size;
	if (attributes)
		*attributes = it->second.attributes;
	return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::SetVariable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes,
				     UINTN data_size, const VOID *data)
{
	if (!name || !vendor || !name[0])
		return EFI_INVALID_PARAMETER;
	VariableKey key = variable_key(name, *vendor);
	// Size 0 or attributes 0 deletes the variable, and deleting one that does not exist fails with
	// EFI_NOT_FOUND.
	if (data_size == 0 || attributes == 0) {
		// Deletion.
		if (!variables_.erase(key))
			return EFI_NOT_FOUND;
		return EFI_SUCCESS;
	}
	if (!data)
		return EFI_INVALID_PARAMETER;
	const uint8_t *bytes = static_cast<const uint8_t *>(data);
	// Replaces value and attributes as a whole: the attributes are stored as given, not compared
	// with the old ones.
	variables_[key] = Variable{attributes, std::vector<uint8_t>(bytes, bytes + data_size)};
	return EFI_SUCCESS;
}

// --- events and time

EFI_STATUS FakeFirmware::CreateEvent(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *event)
{
	if (!event)
		return EFI_INVALID_PARAMETER;
	// The token is kept after the event is closed, so its address is not reused and later use of
	// the closed event is still recognized. The notify function and its context are not stored.
	event_tokens_.emplace_back(new char(0));
	*event = event_tokens_.back().get();
	events_[*event] = Event{type, false, false, false};
	return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time)
{
	auto it = events_.find(event);
	if (it == events_.end() || it->second.closed || !(it->second.type & EVT_TIMER))
		return EFI_INVALID_PARAMETER;
	// TimerCancel disarms and the other types arm. The trigger time is stored once for the whole
	// firmware, so with several timers the value set last counts.
	it->second.armed = type != TimerCancel;
	last_timer_type_ = type;
	last_timer_trigger_ = trigger_time;
	return EFI_SUCCESS;
}

// Never sleeps: an armed timer counts as expired at once and its time is only added up. All events
// are checked before one is considered, so a closed event fails the call even if another is ready.
EFI_STATUS FakeFirmware::WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index)
{
	if (!count || !events || !index)
		return EFI_INVALID_PARAMETER;
	for (UINTN i = 0; i < count; ++i) {
		auto it = events_.find(events[i]);
		if (it == events_.end() || it->second.closed)
			return EFI_INVALID_PARAMETER;
	}
	// The hook takes over the choice completely; its result is passed on as the index without a
	// check.
	if (wait_hook) {
		*index = wait_hook(count, events);
		return EFI_SUCCESS;
	}
	// A waiting key wins over timers wherever it stands in the array. The key remains queued until
	// ReadKeyStroke takes it.
	for (UINTN i = 0; i < count; ++i) {
		if (events[i] == key_event_ && !keys_.empty()) {
			*index = i;
			return EFI_SUCCESS;
		}
	}
	for (UINTN i = 0; i < count; ++i) {
		Event &e = events_[events[i]];
		if (e.signalled || e.armed) {
			if (e.armed)
				stalled_us_ += last_timer_trigger_ / 10;
			e.signalled = false;
			*index = i;
			return EFI_SUCCESS;
		}
	}
	// A real wait would hang here, so the fake reports the call and returns.
	misuse("WaitForEvent on events that can never be signalled");
	return EFI_UNSUPPORTED;
}

EFI_STATUS FakeFirmware::SignalEvent(EFI_EVENT event)
{
	auto it = events_.find(event);
	if (it == events_.end() || it->second.closed)
		return EFI_INVALID_PARAMETER;
	it->second.signalled = true;
	return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::CloseEvent(EFI_EVENT event)
{
	auto it = events_.find(event);
	// A second close and an attempt to close the key event are misuse, not just errors.
	if (it == events_.end() || it->second.closed || event == key_event_) {
		misuse(format("CloseEvent(%p) of an event that is not open", event));
		return EFI_INVALID_PARAMETER;
	}
	it->second.closed = true;
	return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::CheckEvent(EFI_EVENT event)
{
	auto it = events_.find(event);
	if (it == events_.end() || it->second.closed)
		return EFI_INVALID_PARAMETER;
	if (event == key_event_)
		return keys_.empty() ? EFI_NOT_READY : EFI_SUCCESS;
	// Reading the state clears it, so one signal satisfies one check. An armed timer does not
	// count here; only WaitForEvent lets timers expire.
	if (it->second.signalled) {
		it->second.signalled = false;
		return EFI_SUCCESS;
	}
	return EFI_NOT_READY;
}

EFI_STATUS FakeFirmware::Stall(UINTN microseconds)
{
	// Adds to the same total as expired timers, so a test can check the time waited without
	// waiting.
	stalled_us_ += microseconds;
	return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16 *)
{
	return EFI_SUCCESS;
}

// --- exit, virtual map, consoles

EFI_STATUS FakeFirmware::ExitBootServices(EFI_HANDLE image, UINTN map_key)
{
	if (image != image_handle_)
		return EFI_INVALID_PARAMETER;
	// A key from an outdated map is refused and boot services stay available, so the caller can
	// fetch the map again and retry.
	if (map_key != map_key_)
		return EFI_INVALID_PARAMETER;
	exited_ = true;
	return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 version,
					      EFI_MEMORY_DESCRIPTOR *map)
{
	// Calling too early or twice is misuse. Wrong parameters only fail, and since the flag is set
	// after that check, a corrected call can still succeed.
	if (!exited_) {
		misuse("SetVirtualAddressMap before ExitBootServices");
		return EFI_UNSUPPORTED;
	}
	if (virtual_map_set_) {
		misuse("SetVirtualAddressMap called twice");
		return EFI_UNSUPPORTED;
	}
	if (!descriptor_size || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
	    version != EFI_MEMORY_DESCRIPTOR_VERSION || (map_size && !map))
		return EFI_INVALID_PARAMETER;
	virtual_map_set_ = true;
	virtual_map_descriptor_size_ = descriptor_size;
	virtual_map_.clear();
	const uint8_t *p = reinterpret_cast<const uint8_t *>(map);
	// Steps by the caller's descriptor size and drops an incomplete entry at the end: 100 bytes at
	// a size of 48 give entries at 0 and 48.
	for (UINTN at = 0; at + descriptor_size <= map_size; at += descriptor_size) {
		EFI_MEMORY_DESCRIPTOR d;
		memcpy(&d, p + at, sizeof(d));
		virtual_map_.push_back(d);
	}
	return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::OutputString(const CHAR16 *text)
{
	if (exited_)
		misuse("console output after ExitBootServices");
	if (!text)
		return EFI_INVALID_PARAMETER;
	std::u16string s(text);
	// Kept per call and also joined in console_units_, so a test can check either how output was
	// split or the whole text. After ExitBootServices the text is still recorded beside the
	// misuse.
	console_writes_.push_back(s);
	console_units_ += s;
	return EFI_SUCCESS;
}

void FakeFirmware::clear_console()
{
	console_units_.clear();
	console_writes_.clear();
}

EFI_STATUS FakeFirmware::ReadKeyStroke(EFI_INPUT_KEY *key)
{
	if (!key)
		return EFI_INVALID_PARAMETER;
	if (keys_.empty())
		return EFI_NOT_READY;
	*key = keys_.front();
	keys_.pop_front();
	return EFI_SUCCESS;
}

// Builds the console text expected for a list of messages: each gets the prefix, and each newline
// becomes a carriage return and newline. The messages bring their own newlines, so "a\n" gives
// "EFI stub: a\r\n".
std::string shown(std::initializer_list<std::string> messages)
{
	std::string out;
	for (const std::string &m : messages) {
		out += "EFI stub: ";
		for (char c : m)
			out += c == '\n' ? std::string("\r\n") : std::string(1, c);
	}
	return out;
}

}  // namespace fake

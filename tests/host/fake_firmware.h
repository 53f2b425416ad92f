// A fake UEFI firmware, for the host tests of the UEFI stub's code.
//
// One FakeFirmware stands for the machine while a test runs: constructing
// it builds a system table (boot services, runtime services, ConIn and
// ConOut, the configuration table) and publishes it in the stub's global
// `system_table`; destroying it sets that back to NULL. Only one may exist
// at a time. It also resets the fake processor registers (fake_cpu_registers.h).
//
// What it offers a test:
//
//  * Memory. A page arena of real host memory (the tests are 32-bit, so
//    every address is below 4 GiB), described by GetMemoryMap as
//    EfiConventionalMemory where free. AllocatePages (any, max address,
//    exact address; top-down), FreePages (any whole-page part of a page
//    allocation), AllocatePool and FreePool (each pool takes whole arena
//    pages of its memory type, so the memory map shows pools; the slack
//    after a pool is filled with a pattern that is checked for overruns).
//    set_pages() gives arena pages another type or attribute,
//    add_descriptor() adds descriptors outside the arena, map_transform
//    edits the map just before GetMemoryMap returns it, and
//    report_descriptor_size() makes one GetMemoryMap call report another
//    DescriptorSize than the stride it uses.
//
//  * A call log. Every firmware call (boot services, runtime services,
//    ConIn, ConOut) is logged by name, with its arguments in `detail`, in
//    order: calls(), call_names(), calls_named({...}), call_count().
//    Protocol fakes of a test log themselves through enter().
//
//  * Failure injection for any call: fail(name, status, nth, times) makes
//    the nth call of that name from now on (and times - 1 calls after it;
//    times -1: all) return status without doing anything. enter() applies
//    the same rules to a test's own protocol calls.
//
//  * Handles and protocols: new_handle(), install(handle, guid, interface);
//    HandleProtocol, OpenProtocol, LocateProtocol, LocateHandle(Buffer) and
//    LocateDevicePath (longest device-path prefix among the handles that
//    carry the protocol) work on them. The image's own handle carries an
//    EFI_LOADED_IMAGE_PROTOCOL (loaded_image(), set_load_options()).
//
//  * Configuration tables (add_table, table_of), UEFI variables
//    (set_variable, variable, has_variable), key strokes for ConIn
//    (push_key, remove_con_in), console output (console_text,
//    console_writes), timers and Stall (stalled_microseconds), and the
//    record of ExitBootServices and SetVirtualAddressMap.
//
//  * A final check, verify(): "" when every page, pool and event was given
//    back (except what the test declared with left_for_kernel()) and the
//    firmware was not misused (a bad free, a boot service or console
//    output after ExitBootServices, an unimplemented service, an overrun
//    pool); else a report. Service fakes add their own checks to it
//    (add_check). FirmwareTest is a fixture that runs it after each test.
//
// A test changes a service's behaviour beyond injected failures by
// deriving from FakeFirmware and overriding the virtual service method
// (calling the base for the default).

#ifndef TOVAK_TESTS_FAKE_FIRMWARE_H
#define TOVAK_TESTS_FAKE_FIRMWARE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi/efi.h"

namespace fake {

struct Options {
	uint32_t arena_bytes = 64u << 20;       // pages for AllocatePages and pools
	uint32_t arena_alignment = 2u << 20;    // alignment of the arena's start
	uint32_t descriptor_size = 48;          // GetMemoryMap's stride, larger than the struct
};

struct Call {
	std::string name;
	std::string detail;
};

// UTF-16 and UTF-8 for assertions.
std::string to_utf8(const std::u16string &text);
// The console text that levelled messages give, in order: each with the
// stub's prefix and "\n" written as "\r\n".
std::string shown(std::initializer_list<std::string> messages);
std::u16string to_utf16(const std::string &text);

// Device paths for LocateDevicePath: a vendor media node, a file path node, the end node.
std::vector<uint8_t> vendor_media_node(const EFI_GUID &guid);
std::vector<uint8_t> file_path_node(const std::u16string &path);
std::vector<uint8_t> end_node();

class FakeFirmware {
public:
	explicit FakeFirmware(const Options &options = Options());
	virtual ~FakeFirmware();
	FakeFirmware(const FakeFirmware &) = delete;
	FakeFirmware &operator=(const FakeFirmware &) = delete;

	EFI_SYSTEM_TABLE *table() { return &system_table_; }
	EFI_BOOT_SERVICES *boot_services() { return &boot_services_; }
	EFI_RUNTIME_SERVICES *runtime_services() { return &runtime_services_; }

	// The image: its handle carries the loaded image protocol.
	EFI_HANDLE image_handle() const { return image_handle_; }
	EFI_LOADED_IMAGE_PROTOCOL &loaded_image() { return loaded_image_; }
	// LoadOptions = text; LoadOptionsSize counts the terminating NUL unit
	// when with_nul (as firmware passes a command line).
	void set_load_options(const std::u16string &text, bool with_nul = true);

	// Call log.
	const std::vector<Call> &calls() const { return calls_; }
	std::vector<std::string> call_names() const;
	std::vector<std::string> calls_named(std::initializer_list<const char *> names) const;
	// The details of the calls of one name, in order.
	std::vector<std::string> call_details(const std::string &name) const;
	int call_count(const std::string &name) const;
	void clear_calls() { calls_.clear(); }

	// Failure injection.
	void fail(const std::string &name, EFI_STATUS status, int nth = 1, int times = 1);
	void fail_always(const std::string &name, EFI_STATUS status) { fail(name, status, 1, -1); }
	// Logs a call; returns true with *status set when a failure is injected
	// for it. Also flags a call after ExitBootServices when boot_service.
	bool enter(const std::string &name, const std::string &detail, EFI_STATUS *status,
		   bool boot_service = false);

	// Memory.
	uint32_t arena_start() const { return arena_start_; }
	uint32_t arena_end() const { return arena_start_ + arena_bytes_; }
	// Arena pages of [address, address + bytes) become type with attribute,
	// allocatable no more (unless the type is EfiConventionalMemory).
	void set_pages(uint32_t address, uint32_t bytes, EFI_MEMORY_TYPE type,
		       uint64_t attribute = EFI_MEMORY_WB);
	void add_descriptor(const EFI_MEMORY_DESCRIPTOR &descriptor) { extra_descriptors_.push_back(descriptor); }
	std::function<void(std::vector<EFI_MEMORY_DESCRIPTOR> &)> map_transform;
	// The nth GetMemoryMap call from now on that reaches the service (an
	// injected failure does not) reports size as its DescriptorSize; the
	// descriptors keep the fake's own stride.
	void report_descriptor_size(int nth, UINTN size)
	{
		descriptor_size_countdown_ = nth;
		reported_descriptor_size_ = size;
	}
	std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;
	UINTN map_key() const { return map_key_; }
	void change_map() { ++map_key_; }
	// EfiConventionalMemory for a free arena page, EfiMaxMemoryType outside the arena.
	EFI_MEMORY_TYPE page_type(uint32_t address) const;
	bool page_allocated(uint32_t address) const;
	// Live pools, in allocation order.
	std::vector<const void *> pools() const;
	bool is_pool(const void *p) const { return pools_.count(address_of(p)) != 0; }
	uint32_t pool_size(const void *p) const;
	EFI_MEMORY_TYPE pool_type(const void *p) const;
	// Called by FreePool with each live pool (and its size) before it is given back.
	std::function<void(const void *pool, uint32_t size)> free_pool_hook;
	// Pools and page ranges allocated and given back so far.
	int pool_allocations() const { return pool_allocations_; }
	int page_allocations() const { return page_allocations_; }

	// Leak check: a pool, or the page allocation that holds address, may stay.
	void left_for_kernel(const void *address) { left_for_kernel(address_of(address)); }
	void left_for_kernel(uint32_t address) { kept_.push_back(address); }
	std::string verify() const;
	void misuse(const std::string &what) { misuse_.push_back(what); }
	// A service fake's own part of verify(): "" when all is well, else its
	// report lines. The fake must outlive the checks made through verify().
	void add_check(std::function<std::string()> check) { checks_.push_back(std::move(check)); }

	// Handles and protocols.
	EFI_HANDLE new_handle();
	void install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
	void uninstall(EFI_HANDLE handle, const EFI_GUID &guid);
	void *protocol_of(EFI_HANDLE handle, const EFI_GUID &guid) const;
	// A handle with a device path (kept by the fake) and, optionally, a protocol on it.
	EFI_HANDLE new_device(const std::vector<uint8_t> &device_path, const EFI_GUID *guid = nullptr,
			      void *interface = nullptr);

	// Configuration tables.
	void add_table(const EFI_GUID &guid, void *table);
	void *table_of(const EFI_GUID &guid) const;
	bool has_table(const EFI_GUID &guid) const;

	// Variables.
	void set_variable(const std::u16string &name, const EFI_GUID &vendor, uint32_t attributes,
			  const std::vector<uint8_t> &data);
	bool has_variable(const std::u16string &name, const EFI_GUID &vendor) const;
	std::vector<uint8_t> variable(const std::u16string &name, const EFI_GUID &vendor) const;

	// Console.
	std::string console_text() const { return to_utf8(console_units_); }
	const std::u16string &console_units() const { return console_units_; }
	const std::vector<std::u16string> &console_writes() const { return console_writes_; }
	void clear_console();
	void push_key(EFI_INPUT_KEY key) { keys_.push_back(key); }
	void remove_con_in() { system_table_.ConIn = nullptr; }

	// Events and time. wait_hook, when set, answers WaitForEvent (the
	// index of the signalled event); by default a waiting key signals
	// ConIn's WaitForKey, otherwise the first armed timer expires.
	std::function<UINTN(UINTN count, EFI_EVENT *events)> wait_hook;
	EFI_EVENT key_event() const { return key_event_; }
	uint64_t stalled_microseconds() const { return stalled_us_; }
	// The last SetTimer: its type and its 100 ns count.
	EFI_TIMER_DELAY last_timer_type() const { return last_timer_type_; }
	uint64_t last_timer_trigger() const { return last_timer_trigger_; }

	// Exit and the virtual map.
	bool boot_services_exited() const { return exited_; }
	bool virtual_map_set() const { return virtual_map_set_; }
	const std::vector<EFI_MEMORY_DESCRIPTOR> &virtual_map() const { return virtual_map_; }
	UINTN virtual_map_descriptor_size() const { return virtual_map_descriptor_size_; }

	static FakeFirmware *current() { return current_; }
	static uint32_t address_of(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
	static void *pointer_to(uint64_t address) { return reinterpret_cast<void *>(static_cast<uintptr_t>(address)); }
	// A copy of the bytes at a physical address.
	static std::vector<uint8_t> bytes_at(uint64_t address, uint32_t size)
	{
		const uint8_t *p = static_cast<const uint8_t *>(pointer_to(address));
		return std::vector<uint8_t>(p, p + size);
	}

	// The services. A test may override one; the firmware logs the call
	// and applies injected failures before it is reached.
	virtual EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
					 EFI_PHYSICAL_ADDRESS *memory);
	virtual EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
	virtual EFI_STATUS GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
					UINTN *descriptor_size, UINT32 *descriptor_version);
	virtual EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
	virtual EFI_STATUS FreePool(VOID *buffer);
	virtual EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
				       EFI_EVENT *event);
	virtual EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time);
	virtual EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index);
	virtual EFI_STATUS SignalEvent(EFI_EVENT event);
	virtual EFI_STATUS CloseEvent(EFI_EVENT event);
	virtual EFI_STATUS CheckEvent(EFI_EVENT event);
	virtual EFI_STATUS InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
						    EFI_INTERFACE_TYPE type, VOID *interface);
	virtual EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
						      VOID *interface);
	virtual EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface);
	virtual EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
					UINTN *buffer_size, EFI_HANDLE *buffer);
	virtual EFI_STATUS LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
					    EFI_HANDLE *device);
	virtual EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, VOID *table);
	virtual EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN map_key);
	virtual EFI_STATUS Stall(UINTN microseconds);
	virtual EFI_STATUS SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN data_size, CHAR16 *data);
	virtual EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE *driver,
					     EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive);
	virtual EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
	virtual EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface,
					EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes);
	virtual EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
					 EFI_HANDLE controller);
	virtual EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
					      VOID *key, UINTN *count, EFI_HANDLE **buffer);
	virtual EFI_STATUS LocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface);
	virtual EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
				       UINTN *data_size, VOID *data);
	virtual EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes,
				       UINTN data_size, const VOID *data);
	virtual EFI_STATUS SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 version,
						EFI_MEMORY_DESCRIPTOR *map);
	virtual EFI_STATUS OutputString(const CHAR16 *text);
	virtual EFI_STATUS ReadKeyStroke(EFI_INPUT_KEY *key);

private:
	struct Pool {
		uint32_t size;
		uint32_t pages;
		EFI_MEMORY_TYPE type;
		uint64_t sequence;
	};
	struct PageRange {
		uint32_t start;
		uint32_t pages;
		EFI_MEMORY_TYPE type;
	};
	// Arena pages: owner 0 free, > 0 a page allocation, < 0 a pool.
	struct Page {
		int32_t owner;
		EFI_MEMORY_TYPE type;
		uint64_t attribute;
	};
	struct Handle {
		std::unique_ptr<char> token;
		std::vector<std::pair<EFI_GUID, void *>> protocols;
		std::vector<uint8_t> device_path;
	};
	struct Event {
		uint32_t type;
		bool armed;
		bool signalled;
		bool closed;
	};
	struct Variable {
		uint32_t attributes;
		std::vector<uint8_t> data;
	};
	typedef std::pair<std::u16string, std::string> VariableKey;

	bool take_pages(uint32_t start, uint32_t pages, int32_t owner, EFI_MEMORY_TYPE type);
	bool find_free(uint32_t pages, uint64_t highest, uint32_t *start) const;
	uint32_t page_index(uint32_t address) const { return (address - arena_start_) / EFI_PAGE_SIZE; }
	bool in_arena(uint64_t address, uint64_t bytes) const;
	Handle *handle_record(EFI_HANDLE handle);
	const Handle *handle_record(EFI_HANDLE handle) const;
	std::vector<EFI_HANDLE> handles_with(const EFI_GUID *protocol) const;
	void update_tables();
	bool pool_intact(uint32_t address, const Pool &pool) const;
	static VariableKey variable_key(const std::u16string &name, const EFI_GUID &vendor);
	void install_service_thunks();

	static FakeFirmware *current_;

	Options options_;
	EFI_SYSTEM_TABLE system_table_;
	EFI_BOOT_SERVICES boot_services_;
	EFI_RUNTIME_SERVICES runtime_services_;
	EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_;
	SIMPLE_TEXT_OUTPUT_MODE con_out_mode_;
	EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_;
	EFI_LOADED_IMAGE_PROTOCOL loaded_image_;
	std::u16string load_options_;
	std::u16string firmware_vendor_;

	void *arena_mapping_ = nullptr;
	uint32_t arena_mapping_bytes_ = 0;
	uint32_t arena_start_ = 0;
	uint32_t arena_bytes_ = 0;
	std::vector<Page> pages_;
	std::vector<EFI_MEMORY_DESCRIPTOR> extra_descriptors_;
	std::map<uint32_t, Pool> pools_;
	std::map<int32_t, PageRange> page_ranges_;
	int32_t next_page_owner_ = 1;
	int32_t next_pool_owner_ = -1;
	uint64_t pool_sequence_ = 0;
	int pool_allocations_ = 0;
	int page_allocations_ = 0;
	UINTN map_key_ = 1;
	int descriptor_size_countdown_ = 0;
	UINTN reported_descriptor_size_ = 0;
	std::vector<uint32_t> kept_;

	std::vector<Call> calls_;
	struct Injection {
		std::string name;
		EFI_STATUS status;
		int countdown;
		int remaining;
	};
	std::vector<Injection> injections_;
	std::vector<std::string> misuse_;
	std::vector<std::function<std::string()>> checks_;

	std::vector<Handle> handles_;
	EFI_HANDLE image_handle_ = nullptr;
	EFI_HANDLE console_handle_ = nullptr;
	std::vector<EFI_CONFIGURATION_TABLE> tables_;
	std::map<VariableKey, Variable> variables_;

	std::u16string console_units_;
	std::vector<std::u16string> console_writes_;
	std::deque<EFI_INPUT_KEY> keys_;
	std::map<EFI_EVENT, Event> events_;
	std::vector<std::unique_ptr<char>> event_tokens_;
	EFI_EVENT key_event_ = nullptr;
	uint64_t stalled_us_ = 0;
	EFI_TIMER_DELAY last_timer_type_ = TimerCancel;
	uint64_t last_timer_trigger_ = 0;

	bool exited_ = false;
	bool virtual_map_set_ = false;
	std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map_;
	UINTN virtual_map_descriptor_size_ = 0;
};

// A test fixture with a fresh firmware, checked with verify() after the test.
class FirmwareTest : public ::testing::Test {
protected:
	void TearDown() override { EXPECT_EQ(fw.verify(), ""); }
	FakeFirmware fw;
};

}  // namespace fake

#endif

// The fake firmware's own contracts, on which the stub's tests rely: the
// leak check and the misuse report, failure injection, the memory map, and
// device-path lookup. A fake that passed a faulty stub would hide faults.

#include <gtest/gtest.h>

#include <cstring>

#include "fake_firmware.h"
#include "uefi/firmware.h"

using fake::FakeFirmware;

namespace {

// Reads system_table on each call instead of keeping the pointer, since each test, and each row of
// the first one, builds a FakeFirmware of its own.
EFI_BOOT_SERVICES *bs()
{
	return system_table->BootServices;
}

}  // namespace

TEST(FakeFirmware, VerifyReportsWhatWasLeftOrMisused)
{
	// The actions are plain function pointers, so the lambdas may capture nothing and get the
	// firmware as their argument.
	struct Row {
		const char *label;
		void (*act)(FakeFirmware &);
		const char *report_contains;  // nullptr: clean
	};
	const Row rows[] = {
		{"pool freed", [](FakeFirmware &) {
			 void *p;
			 bs()->AllocatePool(EfiLoaderData, 16, &p);
			 bs()->FreePool(p);
		 }, nullptr},
		{"pool left", [](FakeFirmware &) {
			 void *p;
			 bs()->AllocatePool(EfiLoaderData, 16, &p);
		 }, "was not freed"},
		{"pool declared left for the kernel", [](FakeFirmware &f) {
			 void *p;
			 bs()->AllocatePool(EfiACPIReclaimMemory, 16, &p);
			 f.left_for_kernel(p);
		 }, nullptr},
		{"pool overrun", [](FakeFirmware &) {
			 void *p;
			 bs()->AllocatePool(EfiLoaderData, 16, &p);
			 // Index 16 is the first byte behind a 16-byte pool. The pool is freed properly
			 // afterwards, so the overrun is the one thing to report.
			 static_cast<char *>(p)[16] = 1;
			 bs()->FreePool(p);
		 }, "past its end"},
		{"pages trimmed on both sides, the middle kept", [](FakeFirmware &f) {
			 // With AllocateMaxAddress the variable goes in as the highest address allowed and
			 // comes back as the start of the block. The limit keeps the block below 4 GiB, so the
			 // cast to 32 bits further down loses nothing.
			 EFI_PHYSICAL_ADDRESS a = 0xffffffff;
			 bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 4, &a);
			 bs()->FreePages(a, 1);
			 // Of pages 0 to 3, the first and the last are now free. Pages 1 and 2 remain, and
			 // they are declared by the address of page 1, not by that of the original block.
			 bs()->FreePages(a + 3 * EFI_PAGE_SIZE, 1);
			 f.left_for_kernel(static_cast<uint32_t>(a + EFI_PAGE_SIZE));
		 }, nullptr},
		{"pages partly left", [](FakeFirmware &) {
			 EFI_PHYSICAL_ADDRESS a = 0xffffffff;
			 bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &a);
			 // Freeing one page of two must not count as freeing the block; the report tells how
			 // many pages remain.
			 bs()->FreePages(a, 1);
		 }, "1 of the 2 pages"},
		{"free of pages never allocated", [](FakeFirmware &f) {
			 bs()->FreePages(f.arena_start(), 1);
		 }, "not allocated"},
		{"FreePool of no pool", [](FakeFirmware &f) {
			 bs()->FreePool(FakeFirmware::pointer_to(f.arena_start()));
		 }, "no pool"},
		{"timer left open", [](FakeFirmware &) {
			 EFI_EVENT e;
			 bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &e);
		 }, "not closed"},
		{"boot service after exit", [](FakeFirmware &f) {
			 // ASSERT_EQ may stand here because the lambda returns void. It leaves only the lambda
			 // on failure, and the row's report is still checked.
			 ASSERT_EQ(bs()->ExitBootServices(f.image_handle(), f.map_key()), EFI_SUCCESS);
			 bs()->Stall(1);
		 }, "Stall after ExitBootServices"},
		{"console after exit", [](FakeFirmware &f) {
			 bs()->ExitBootServices(f.image_handle(), f.map_key());
			 system_table->ConOut->OutputString(system_table->ConOut, u"x");
		 }, "console output after ExitBootServices"},
		{"unimplemented service", [](FakeFirmware &) {
			 bs()->LoadImage(0, nullptr, nullptr, nullptr, 0, nullptr);
		 }, "unimplemented service LoadImage"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		// A new firmware for each row, so one row's leaks cannot show up in the report of the
		// next.
		FakeFirmware f;
		row.act(f);
		std::string report = f.verify();
		// A clean row needs an exactly empty report; the others need only the given fragment, so
		// the wording around it may change.
		if (row.report_contains)
			EXPECT_NE(report.find(row.report_contains), std::string::npos) << report;
		else
			EXPECT_EQ(report, "");
	}
}

TEST(FakeFirmware, InjectedFailures)
{
	FakeFirmware f;
	// Call 2 is the first to fail and two calls fail in a row, so calls 2 and 3 fail while 1 and 4
	// succeed.
	f.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 2, 2);
	EFI_STATUS got[4];
	// Zeroed so that the check on p[1] can tell an untouched output from a written one.
	void *p[4] = {};
	for (int i = 0; i < 4; ++i)
		got[i] = bs()->AllocatePool(EfiLoaderData, 8, &p[i]);
	EXPECT_EQ(got[0], EFI_SUCCESS);
	EXPECT_EQ(got[1], EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(got[2], EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(got[3], EFI_SUCCESS);
	EXPECT_EQ(p[1], nullptr);  // an injected failure touches no output
	bs()->FreePool(p[0]);
	bs()->FreePool(p[3]);
	// Injected failures are logged like real calls: all four AllocatePool calls appear although
	// only two gave memory.
	EXPECT_EQ(f.calls_named({"AllocatePool", "FreePool"}),
		  (std::vector<std::string>{"AllocatePool", "AllocatePool", "AllocatePool", "AllocatePool",
					    "FreePool", "FreePool"}));
	EXPECT_EQ(f.verify(), "");
}

TEST(FakeFirmware, MemoryMap)
{
	FakeFirmware f;
	UINTN size = 0, key = 0, descriptor_size = 0;
	UINT32 version = 0;
	// The usual size probe: a size of 0 with no buffer fails, but still reports the bytes needed
	// and the descriptor size.
	ASSERT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(descriptor_size, 48u);
	EXPECT_EQ(size, 48u);  // one free arena

	void *pool;
	bs()->AllocatePool(EfiACPIReclaimMemory, 100, &pool);
	// Host memory rather than pool, so making the buffer does not change the map being read.
	std::vector<uint8_t> buffer(10 * descriptor_size);
	size = static_cast<UINTN>(buffer.size());
	ASSERT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key,
				     &descriptor_size, &version), EFI_SUCCESS);
	ASSERT_EQ(size, 2 * descriptor_size);
	EFI_MEMORY_DESCRIPTOR d[2];
	// Each descriptor is copied out by the reported stride. Indexing the buffer as an array would
	// step by 40 bytes and misread the second one.
	memcpy(&d[0], buffer.data(), sizeof(d[0]));
	memcpy(&d[1], buffer.data() + descriptor_size, sizeof(d[1]));
	EXPECT_EQ(d[0].Type, static_cast<UINT32>(EfiConventionalMemory));
	EXPECT_EQ(d[1].Type, static_cast<UINT32>(EfiACPIReclaimMemory));
	EXPECT_EQ(d[1].PhysicalStart, FakeFirmware::address_of(pool));
	// The 100 bytes are rounded up to whole pages, and the region is expected at the very top of
	// the arena, with the free part below it.
	EXPECT_EQ(d[1].PhysicalStart + d[1].NumberOfPages * EFI_PAGE_SIZE, f.arena_end());

	// A stale key is refused; the current one is taken.
	UINTN stale = key;
	// Freeing changes the memory map, so the key read before it no longer fits. The refused exit
	// must leave boot services usable, or the second attempt could not succeed.
	bs()->FreePool(pool);
	EXPECT_EQ(bs()->ExitBootServices(f.image_handle(), stale), EFI_INVALID_PARAMETER);
	EXPECT_EQ(bs()->ExitBootServices(f.image_handle(), f.map_key()), EFI_SUCCESS);
	EXPECT_EQ(f.verify(), "");
}

TEST(FakeFirmware, LocateDevicePathTakesTheLongestPrefix)
{
	FakeFirmware f;
	static const EFI_GUID kProtocol = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
	// Only the addresses of these serve, as interface pointers to install; nothing reads the
	// values.
	int volume = 0, file = 0;
	std::vector<uint8_t> vendor = fake::vendor_media_node(kProtocol);
	std::vector<uint8_t> name = fake::file_path_node(u"\\a.img");
	// Devices are registered without an end node; only the path to look up gets one.
	std::vector<uint8_t> both = vendor;
	both.insert(both.end(), name.begin(), name.end());
	EFI_HANDLE short_path = f.new_device(vendor, &kProtocol, &volume);
	EFI_HANDLE long_path = f.new_device(both, &kProtocol, &file);
	f.new_device(name, &kProtocol, &file);  // no prefix of the path

	std::vector<uint8_t> wanted = both;
	std::vector<uint8_t> end = fake::end_node();
	wanted.insert(wanted.end(), end.begin(), end.end());
	EFI_DEVICE_PATH_PROTOCOL *p = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(wanted.data());
	EFI_HANDLE h = nullptr;
	// The call moves p past the part that matched. Both nodes match here, so p must point at the
	// end node that follows them.
	ASSERT_EQ(bs()->LocateDevicePath(&kProtocol, &p, &h), EFI_SUCCESS);
	EXPECT_EQ(h, long_path);
	EXPECT_EQ(reinterpret_cast<uint8_t *>(p), wanted.data() + both.size());

	f.uninstall(long_path, kProtocol);
	// Has to be set back, since the first lookup moved p to the end node. With the longer device
	// gone, the vendor node alone matches and p stops at the file node.
	p = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(wanted.data());
	ASSERT_EQ(bs()->LocateDevicePath(&kProtocol, &p, &h), EFI_SUCCESS);
	EXPECT_EQ(h, short_path);
	EXPECT_EQ(reinterpret_cast<uint8_t *>(p), wanted.data() + vendor.size());
	EXPECT_EQ(f.verify(), "");
}

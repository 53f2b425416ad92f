// The layout of the built boot images, read from the image files and their
// symbol maps (nm -n -S): the start code, the boot header, the PE/COFF
// headers, where the sections lie, the GOT, the extension table, and the .xz
// payload with the size word behind it. Values that follow from the sizes of
// this build are derived from the file length and the symbols.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "boot_layout.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string env_dir(const char *name)
{
	const char *dir = std::getenv(name);
	return dir ? dir : "";
}

Bytes read_file(const std::string &path)
{
	std::ifstream file(path, std::ios::binary);
	if (!file)
		return {};
	return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct Image {
	Bytes bytes;
	std::map<std::string, uint32_t> symbols;  // first definition of each name
	uint32_t kernel_size = 0;                   // 0: the kernel file is not known

	uint32_t u8(uint32_t at) const { return at < bytes.size() ? bytes[at] : 0xffffffffu; }
	uint32_t u16(uint32_t at) const { return u8(at) | u8(at + 1) << 8; }
	uint32_t u32(uint32_t at) const { return u16(at) | u16(at + 2) << 16; }
	uint32_t length() const { return uint32_t(bytes.size()); }

	uint32_t symbol(const std::string &name) const
	{
		auto it = symbols.find(name);
		if (it == symbols.end()) {
			ADD_FAILURE() << "no symbol " << name;
			return 0;
		}
		return it->second;
	}

	// Memory the image uses from its start: file, BSS, stack, heap.
	uint32_t heap_end() const
	{
		return length() + (symbol("__bss_end") - symbol("__bss_start")) + BOOT_STACK_SIZE +
		       BOOT_HEAP_SIZE;
	}
	uint32_t size_of_image() const
	{
		return (heap_end() + PE_FILE_ALIGNMENT - 1) & ~uint32_t(PE_FILE_ALIGNMENT - 1);
	}
	uint32_t data_start() const { return symbol("__data_start"); }
	uint32_t text_size() const { return data_start() - IMAGE_HEADERS_SIZE; }
};

struct ImageCase {
	const char *name;
	const char *kernel;  // its kernel under TOVAK_KERNELS, or nullptr
};

void PrintTo(const ImageCase &c, std::ostream *os)
{
	*os << c.name;
}

// Loaded once per image: the 40 MiB one is read by every test.
const Image &load(const ImageCase &c)
{
	static std::map<std::string, Image> cache;
	auto found = cache.find(c.name);
	if (found != cache.end())
		return found->second;

	Image &image = cache[c.name];
	const std::string base = env_dir("TOVAK_IMAGES") + "/" + c.name;
	image.bytes = read_file(base + ".img");
	EXPECT_GT(image.bytes.size(), 0x2000u) << "cannot read " << base << ".img (TOVAK_IMAGES)";

	std::ifstream syms(base + ".syms");
	EXPECT_TRUE(syms.good()) << "cannot read " << base << ".syms";
	std::string line;
	while (std::getline(syms, line)) {
		// "address [size] type name"
		std::istringstream fields(line);
		std::vector<std::string> f{std::istream_iterator<std::string>(fields),
					   std::istream_iterator<std::string>()};
		if (f.size() < 3)
			continue;
		image.symbols.emplace(f.back(), uint32_t(std::stoul(f[0], nullptr, 16)));
	}

	if (c.kernel) {
		const std::string kernel = env_dir("TOVAK_KERNELS") + "/" + c.kernel;
		image.kernel_size = uint32_t(read_file(kernel).size());
		EXPECT_GT(image.kernel_size, 0u) << "cannot read " << kernel << " (TOVAK_KERNELS)";
	}
	return image;
}

struct Field {
	const char *name;
	uint32_t offset;
	int width;  // bytes: 1, 2 or 4
	uint32_t value;
};

void expect_fields(const Image &image, const std::vector<Field> &fields)
{
	for (const Field &f : fields) {
		const uint32_t got = f.width == 1 ? image.u8(f.offset) :
				     f.width == 2 ? image.u16(f.offset) : image.u32(f.offset);
		EXPECT_EQ(got, f.value) << f.name << " at 0x" << std::hex << f.offset;
	}
}

void expect_bytes(const Image &image, uint32_t offset, const std::string &text, const char *what)
{
	ASSERT_LE(offset + text.size(), image.bytes.size()) << what;
	EXPECT_EQ(std::string(image.bytes.begin() + offset, image.bytes.begin() + offset + text.size()),
		  text)
		<< what << " at 0x" << std::hex << offset;
}

// First offset in [from, to) that holds a non-zero byte, or `to`.
uint32_t first_nonzero(const Image &image, uint32_t from, uint32_t to)
{
	to = std::min<uint32_t>(to, image.length());
	for (uint32_t at = from; at < to; ++at)
		if (image.bytes[at])
			return at;
	return to;
}

// A variable-length integer of the .xz format: seven bits a byte, low first.
uint64_t read_vli(const Image &image, uint32_t &at)
{
	uint64_t value = 0;
	for (int shift = 0; shift < 63; shift += 7) {
		const uint32_t byte = image.u8(at++);
		value |= uint64_t(byte & 0x7f) << shift;
		if (!(byte & 0x80))
			return value;
	}
	ADD_FAILURE() << "variable-length integer too long at 0x" << std::hex << at;
	return value;
}

constexpr uint32_t kStreamHeaderSize = 12;
constexpr uint32_t kStreamFooterSize = 12;
const std::string kXzMagic("\xfd" "7zXZ\0", 6);

class ImageLayout : public testing::TestWithParam<ImageCase> {
protected:
	const Image &image = load(GetParam());
};

}  // namespace

TEST_P(ImageLayout, StartCode)
{
	std::vector<Field> fields = {
		{"MZ instruction", 0x00, 4, 0xe2255a4d},
		{"MZ instruction again", 0x04, 4, 0xe2255a4d},
	};
	for (uint32_t at = 0x08; at < 0x20; at += 4)
		fields.push_back({"no-op", at, 4, 0xe1a00000});
	fields.push_back({"branch to the code", 0x20, 4, 0xea0003f6});
	expect_fields(image, fields);

	expect_bytes(image, 0, "MZ", "PE/COFF signature");
	// The branch lands on bare_boot_entry at the start of the code.
	EXPECT_EQ(0x20 + 8 + ((image.u32(0x20) & 0xffffff) << 2), 0x1000u);
	EXPECT_EQ(image.symbol("bare_boot_entry"), 0x1000u);
}

// The UEFI stub's code opens with one branch to the framebuffer record's
// creation, directly in front of the PE/COFF entry point.
TEST_P(ImageLayout, StubOpensWithTheFramebufferBranch)
{
	const uint32_t branch = image.symbol("create_framebuffer_info_table_branch");
	EXPECT_EQ(image.symbol("uefi_image_entry"), branch + 4);
	const uint32_t word = image.u32(branch);
	EXPECT_EQ(word & 0xff000000, 0xea000000u) << "not an unconditional branch";
	const int32_t displacement = int32_t(word << 8) >> 6;
	EXPECT_EQ(branch + 8 + displacement, image.symbol("create_framebuffer_info_table"));
	EXPECT_GT(branch, image.symbol("probe_memory_start")) << "the stub must follow the memory-start probe";
}

TEST_P(ImageLayout, BootHeader)
{
	expect_fields(image, {
		{"header_magic", 0x24, 4, 0x016f2818},
		{"image_start", 0x28, 4, 0},
		{"image_end: the file's length", 0x2c, 4, image.length()},
		{"endian_mark", 0x30, 4, 0x04030201},
		{"extension_magic", 0x34, 4, 0x45454545},
		{"extension_table_offset", 0x38, 4, image.symbol("boot_extension_table")},
		{"pe_header_offset (e_lfanew)", 0x3c, 4, 0x40},
	});
	expect_bytes(image, 0x30, "\x01\x02\x03\x04", "endian mark in file order");
}

TEST_P(ImageLayout, PeCoffFileAndOptionalHeader)
{
	expect_bytes(image, image.u32(0x3c), std::string("PE\0\0", 4), "PE signature at e_lfanew");
	std::vector<Field> fields = {
		{"Machine", 0x44, 2, 0x01c2},
		{"NumberOfSections", 0x46, 2, 2},
		{"TimeDateStamp", 0x48, 4, 0},
		{"PointerToSymbolTable", 0x4c, 4, 0},
		{"NumberOfSymbols", 0x50, 4, 0},
		{"SizeOfOptionalHeader", 0x54, 2, 0x90},
		{"Characteristics", 0x56, 2, 0x0306},
		{"Magic", 0x58, 2, 0x010b},
		{"MajorLinkerVersion", 0x5a, 1, 0x02},
		{"MinorLinkerVersion", 0x5b, 1, 0x14},
		{"SizeOfCode", 0x5c, 4, image.text_size()},
		{"SizeOfInitializedData", 0x60, 4, image.size_of_image() - image.data_start()},
		{"SizeOfUninitializedData", 0x64, 4, 0},
		{"AddressOfEntryPoint", 0x68, 4, image.symbol("uefi_image_entry")},
		{"BaseOfCode", 0x6c, 4, 0x1000},
		{"BaseOfData", 0x70, 4, image.data_start()},
		{"ImageBase", 0x74, 4, 0},
		{"SectionAlignment", 0x78, 4, 0x1000},
		{"FileAlignment", 0x7c, 4, 0x200},
		{"MajorOperatingSystemVersion", 0x80, 2, 0},
		{"MinorOperatingSystemVersion", 0x82, 2, 0},
		{"MajorImageVersion", 0x84, 2, 3},
		{"MinorImageVersion", 0x86, 2, 0},
		{"MajorSubsystemVersion", 0x88, 2, 0},
		{"MinorSubsystemVersion", 0x8a, 2, 0},
		{"Win32VersionValue", 0x8c, 4, 0},
		{"SizeOfImage", 0x90, 4, image.size_of_image()},
		{"SizeOfHeaders", 0x94, 4, 0x1000},
		{"CheckSum", 0x98, 4, 0},
		{"Subsystem", 0x9c, 2, 10},
		{"DllCharacteristics", 0x9e, 2, 0},
		{"SizeOfStackReserve", 0xa0, 4, 0},
		{"SizeOfStackCommit", 0xa4, 4, 0},
		{"SizeOfHeapReserve", 0xa8, 4, 0},
		{"SizeOfHeapCommit", 0xac, 4, 0},
		{"LoaderFlags", 0xb0, 4, 0},
		{"NumberOfRvaAndSizes", 0xb4, 4, 6},
	};
	for (uint32_t at = 0xb8; at < 0xe8; at += 4)
		fields.push_back({"data directory word", at, 4, 0});
	expect_fields(image, fields);
}

TEST_P(ImageLayout, SectionHeaders)
{
	expect_bytes(image, 0xe8, std::string(".text\0\0\0", 8), ".text Name");
	expect_bytes(image, 0x110, std::string(".data\0\0\0", 8), ".data Name");
	const uint32_t data = image.data_start();
	expect_fields(image, {
		{".text VirtualSize", 0xf0, 4, image.text_size()},
		{".text VirtualAddress", 0xf4, 4, 0x1000},
		{".text SizeOfRawData", 0xf8, 4, image.text_size()},
		{".text PointerToRawData", 0xfc, 4, 0x1000},
		{".text PointerToRelocations", 0x100, 4, 0},
		{".text PointerToLinenumbers", 0x104, 4, 0},
		{".text NumberOfRelocations", 0x108, 2, 0},
		{".text NumberOfLinenumbers", 0x10a, 2, 0},
		{".text Characteristics", 0x10c, 4, 0x60000020},
		{".data VirtualSize", 0x118, 4, image.size_of_image() - data},
		{".data VirtualAddress", 0x11c, 4, data},
		{".data SizeOfRawData", 0x120, 4, 0x200},
		{".data PointerToRawData", 0x124, 4, data},
		{".data PointerToRelocations", 0x128, 4, 0},
		{".data PointerToLinenumbers", 0x12c, 4, 0},
		{".data NumberOfRelocations", 0x130, 2, 0},
		{".data NumberOfLinenumbers", 0x132, 2, 0},
		{".data Characteristics", 0x134, 4, 0xc0000040},
	});
}

TEST_P(ImageLayout, FillAndPlacement)
{
	expect_fields(image, {
		{"no-op", 0x138, 4, 0xe320f000},
		{"no-op", 0x13c, 4, 0xe320f000},
	});
	EXPECT_EQ(first_nonzero(image, 0x140, 0x1000), 0x1000u) << "header fill not zero";

	// .text runs from 0x1000 to a 4 KiB boundary, .data's 0x200 bytes end
	// the file, and BSS, stack and heap follow it in that order.
	const uint32_t data = image.data_start();
	EXPECT_EQ(data % 0x1000, 0u);
	EXPECT_EQ(image.symbol("__text_end"), data);
	EXPECT_EQ(image.length(), data + 0x200);
	EXPECT_EQ(image.symbol("__bss_start"), image.length());
	EXPECT_EQ(image.symbol("boot_stack"), image.symbol("__bss_end"));
	EXPECT_EQ(image.symbol("boot_heap"), image.symbol("boot_stack") + BOOT_STACK_SIZE);
	EXPECT_EQ(image.symbol("boot_heap") + BOOT_HEAP_SIZE, image.heap_end());
	// The image reaches past the heap, not to the section alignment.
	EXPECT_GE(image.size_of_image(), image.heap_end());
	EXPECT_LT(image.size_of_image() - image.heap_end(), uint32_t(PE_FILE_ALIGNMENT));

	// Code, extension table, read-only data, payload, size word, zero fill.
	const uint32_t table = image.symbol("boot_extension_table");
	const uint32_t payload = image.symbol("payload_start");
	const uint32_t size_word = image.symbol("decompressed_size_word");
	EXPECT_LE(image.symbol("__code_end"), table);
	EXPECT_LT(table, payload);
	EXPECT_LT(payload, size_word);
	EXPECT_EQ(image.symbol("payload_end"), size_word + 4);
	EXPECT_EQ(first_nonzero(image, size_word + 4, data), data) << "fill behind the size word not zero";
}

TEST_P(ImageLayout, GlobalOffsetTable)
{
	// Ten link-time addresses at .data's start, in the linker's order, then
	// the 12 bytes the linker reserves behind a GOT.
	const uint32_t got = image.symbol("global_offset_table");
	EXPECT_EQ(got, image.data_start());
	EXPECT_EQ(image.symbol("__got_end") - image.symbol("__got_start"), 40u);

	std::vector<uint32_t> slots, expected;
	for (uint32_t slot = 0; slot < 10; ++slot)
		slots.push_back(image.u32(got + 4 * slot));
	for (const char *name : {"payload_end", "boot_heap_next", "payload_start", "boot_heap_live_blocks",
				 "xz_crc32_table", "boot_heap_end", "halt_with_message", "kernel_output_start",
				 "boot_machine_type", "boot_heap_start"})
		expected.push_back(image.symbol(name));
	std::sort(slots.begin(), slots.end());
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(slots, expected);
	EXPECT_EQ(first_nonzero(image, got + 40, got + 52), got + 52);
}

TEST_P(ImageLayout, ExtensionTable)
{
	const uint32_t table = image.symbol("boot_extension_table");
	expect_fields(image, {
		{"entry_length_words", table, 4, 6},
		{"size_word_offset", table + 8, 4, image.symbol("decompressed_size_word")},
		{"extra_size_word: memory used behind the file", table + 12, 4, image.heap_end() - image.length()},
		{"kernel_load_offset", table + 16, 4, KERNEL_LOAD_OFFSET},
		{"boot_heap_size", table + 20, 4, BOOT_HEAP_SIZE},
		{"end of table", table + 24, 4, 0},
	});
	expect_bytes(image, table + 4, "VRQT", "entry_tag");
	EXPECT_EQ(KERNEL_LOAD_OFFSET, 0x8000);
	EXPECT_EQ(BOOT_HEAP_SIZE, 0x10000);
}

TEST_P(ImageLayout, PayloadAndSizeWord)
{
	const uint32_t start = image.symbol("payload_start");
	const uint32_t end = image.symbol("decompressed_size_word");  // the stream's end
	ASSERT_GT(end, start + kStreamHeaderSize + kStreamFooterSize);
	expect_bytes(image, start, kXzMagic, "stream header magic");
	expect_bytes(image, end - 2, "YZ", "stream footer magic");
	EXPECT_EQ((end - start) % 4, 0u);

	// The footer's backward size leads to the index: one record, whose
	// uncompressed size the size word repeats.
	const uint32_t footer = end - kStreamFooterSize;
	const uint32_t index_size = (image.u32(footer + 4) + 1) * 4;
	const uint32_t index = footer - index_size;
	uint32_t at = index;
	EXPECT_EQ(image.u8(at++), 0u) << "index indicator";
	EXPECT_EQ(read_vli(image, at), 1u) << "index records";
	const uint64_t unpadded = read_vli(image, at);
	const uint64_t uncompressed = read_vli(image, at);
	EXPECT_EQ(first_nonzero(image, at, index + index_size - 4), index + index_size - 4)
		<< "index padding";
	EXPECT_EQ((at - index + 3) / 4 * 4 + 4, index_size) << "index length";

	// Header, one block, index and footer fill the stream: no stream padding.
	EXPECT_EQ(kStreamHeaderSize + (unpadded + 3) / 4 * 4 + index_size + kStreamFooterSize, end - start);

	const uint32_t size_word = image.u32(end);
	EXPECT_EQ(size_word, uncompressed);
	if (image.kernel_size) {
		EXPECT_EQ(size_word, image.kernel_size);
	}
}

TEST_P(ImageLayout, StreamSettings)
{
	const uint32_t start = image.symbol("payload_start");
	const uint32_t end = image.symbol("decompressed_size_word");
	const uint32_t block = start + kStreamHeaderSize;
	// A block header without sizes: the two filters, one byte of padding and
	// the CRC32 fill its 12 bytes.
	expect_fields(image, {
		{"stream flags (header)", start + 6, 2, 0x0100},
		{"stream flags (footer)", end - 4, 2, 0x0100},
		{"block header size: (byte + 1) * 4 = 12", block, 1, 0x02},
		{"block flags: two filters, no compressed or uncompressed size", block + 1, 1, 0x01},
		{"filter 1: ARM branch conversion", block + 2, 1, 0x07},
		{"filter 1: no properties", block + 3, 1, 0x00},
		{"filter 2: LZMA2", block + 4, 1, 0x21},
		{"filter 2: one property byte", block + 5, 1, 0x01},
		{"filter 2: 128 MiB dictionary", block + 6, 1, 0x1e},
		{"block header padding", block + 7, 1, 0x00},
	});
}

INSTANTIATE_TEST_SUITE_P(Images, ImageLayout,
			 testing::Values(ImageCase{"probe-4m", "probe-4m.bin"},
					 ImageCase{"probe-tiny", "probe-tiny.bin"},
					 ImageCase{"probe-40m", "probe-40m.bin"},
					 ImageCase{"tovak-boot", nullptr}),
			 [](const testing::TestParamInfo<ImageCase> &info) {
				 std::string name = info.param.name;
				 std::replace(name.begin(), name.end(), '-', '_');
				 return name;
			 });

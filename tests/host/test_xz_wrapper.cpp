// The .xz wrapper on streams that the host's xz made at build time from one
// small plain file. Each case takes a fixture, damages it or not, picks the
// output bound and the heap size, and states what the wrapper must answer:
// the return value, the message handed to the error handler, the bytes
// written, and an empty heap afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot_decompress.h"
#include "boot_layout.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_fixture(const std::string &name)
{
	const char *dir = std::getenv("TOVAK_XZ_FIXTURES");
	if (!dir) {
		ADD_FAILURE() << "TOVAK_XZ_FIXTURES is not set";
		return {};
	}
	std::ifstream file(std::string(dir) + "/" + name, std::ios::binary);
	if (!file) {
		ADD_FAILURE() << "cannot read fixture " << name;
		return {};
	}
	return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> messages;

void record_message(const char *message)
{
	messages.push_back(message);
}

// The image gives the decoder 64 KiB; its state takes 1200 + 48 + 28452
// bytes in three blocks (the ARM EABI layout, which the host build of the
// decoder copies), so the last block must not end exactly at the heap's end.
alignas(8) uint8_t heap[BOOT_HEAP_SIZE];
constexpr uint32_t kDecoderStateBytes = 29700;

constexpr uint8_t kCanary = 0xa5;

enum Damage {
	kNone,
	kAppendSizeWord,   // the image's input runs on over the size word
	kFlipByte,         // exclusive-or 0xff into the byte at `at` (from the end when negative)
	kSetByte,          // store `value` at `at`
	kTruncate,         // keep the first `at` bytes (all but -`at` when negative)
};

struct Case {
	const char *name;
	const char *fixture;
	Damage damage;
	long at;
	uint8_t value;
	long bound_delta;    // output_size is the plain size plus this
	uint32_t heap_size;
	const char *message; // nullptr: decodes
};

size_t position(long at, size_t size)
{
	return at < 0 ? size - size_t(-at) : size_t(at);
}

void apply(const Case &c, Bytes &input, uint32_t plain_size)
{
	switch (c.damage) {
	case kNone:
		break;
	case kAppendSizeWord:
		for (int i = 0; i < 4; ++i)
			input.push_back(uint8_t(plain_size >> (8 * i)));
		break;
	case kFlipByte:
		input.at(position(c.at, input.size())) ^= 0xff;
		break;
	case kSetByte:
		input.at(position(c.at, input.size())) = c.value;
		break;
	case kTruncate:
		input.resize(position(c.at, input.size()));
		break;
	}
}

}  // namespace

TEST(XzWrapper, Streams)
{
	const Bytes plain = read_fixture("plain.bin");
	ASSERT_GT(plain.size(), 4096u);
	const uint32_t n = uint32_t(plain.size());
	constexpr uint32_t kFull = sizeof(heap);
	// Inside the LZMA2 data: past the 12-byte stream header and the block
	// header, well before the index and the footer.
	const long middle = long(read_fixture("image.xz").size() / 2);

	const Case cases[] = {
		{"image settings", "image.xz", kNone, 0, 0, 0, kFull, nullptr},
		{"size word behind the stream is not consumed", "image.xz", kAppendSizeWord, 0, 0, 0, kFull, nullptr},
		{"no integrity check", "check-none.xz", kNone, 0, 0, 0, kFull, nullptr},
		{"first magic byte wrong", "image.xz", kFlipByte, 0, 0, 0, kFull, XZ_MSG_WRONG_MAGIC},
		{"sixth magic byte wrong", "image.xz", kFlipByte, 5, 0, 0, kFull, XZ_MSG_WRONG_MAGIC},
		{"stream header CRC damaged", "image.xz", kFlipByte, 8, 0, 0, kFull, XZ_MSG_CORRUPT},
		{"stream flags changed under their CRC", "image.xz", kSetByte, 7, 0x00, 0, kFull, XZ_MSG_CORRUPT},
		{"byte in the compressed data damaged", "image.xz", kFlipByte, middle, 0, 0, kFull, XZ_MSG_CORRUPT},
		{"stream footer damaged", "image.xz", kFlipByte, -1, 0, 0, kFull, XZ_MSG_CORRUPT},
		{"CRC64 check", "check-crc64.xz", kNone, 0, 0, 0, kFull, XZ_MSG_UNSUPPORTED},
		{"SHA-256 check", "check-sha256.xz", kNone, 0, 0, 0, kFull, XZ_MSG_UNSUPPORTED},
		{"x86 branch filter", "filter-x86.xz", kNone, 0, 0, 0, kFull, XZ_MSG_UNSUPPORTED},
		{"last byte cut off", "image.xz", kTruncate, -1, 0, 0, kFull, XZ_MSG_CORRUPT},
		{"index and footer cut off", "image.xz", kTruncate, -24, 0, 0, kFull, XZ_MSG_CORRUPT},
		{"stream header only", "image.xz", kTruncate, 12, 0, 0, kFull, XZ_MSG_CORRUPT},
		{"output bound one byte short", "image.xz", kNone, 0, 0, -1, kFull, XZ_MSG_CORRUPT},
		{"output bound half the kernel", "image.xz", kNone, 0, 0, -long(n / 2), kFull, XZ_MSG_CORRUPT},
		{"heap exactly the decoder state", "image.xz", kNone, 0, 0, 0, kDecoderStateBytes, XZ_MSG_OUT_OF_MEMORY},
		{"heap one byte above the decoder state", "image.xz", kNone, 0, 0, 0, kDecoderStateBytes + 1, nullptr},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Bytes input = read_fixture(c.fixture);
		ASSERT_GT(input.size(), 32u);
		apply(c, input, n);

		const uint32_t bound = uint32_t(long(n) + c.bound_delta);
		Bytes output(n + 64, kCanary);
		boot_heap_start = reinterpret_cast<uintptr_t>(heap);
		boot_heap_end = boot_heap_start + c.heap_size;
		boot_heap_next = 0;
		boot_heap_live_blocks = 0;
		messages.clear();

		const int result = xz_decompress_buffer(input.data(), uint32_t(input.size()), output.data(),
							bound, record_message);

		if (c.message) {
			EXPECT_EQ(result, -1);
			EXPECT_EQ(messages, std::vector<std::string>{c.message});
		} else {
			EXPECT_EQ(result, 0);
			EXPECT_TRUE(messages.empty()) << messages.front();
			EXPECT_TRUE(std::equal(plain.begin(), plain.end(), output.begin()))
				<< "decoded bytes differ from the plain file";
		}
		// Nothing lands past the bound, nor past the kernel on success.
		const size_t untouched = c.message ? bound : n;
		const auto written = std::find_if(output.begin() + untouched, output.end(),
						  [](uint8_t byte) { return byte != kCanary; });
		EXPECT_EQ(written - output.begin(), long(output.size())) << "bytes written past " << untouched;

		EXPECT_EQ(boot_heap_live_blocks, 0);
		EXPECT_EQ(boot_heap_next, boot_heap_start);
	}
}

// The decoder's CRC32 (slice by 8, boot/xz_crc32.cpp) against a bit-wise
// reference: every length from 0 to 64 at every start offset from 0 to 7
// (the byte-wise head, the eight-byte steps and the tail in all their
// combinations), a large buffer, and a CRC carried on from one call to
// the next.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

extern "C" {
void xz_crc32_table_build(void);
uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc);
}

namespace {

uint32_t reference_crc32(const uint8_t *buf, size_t size, uint32_t crc)
{
	crc = ~crc;
	for (size_t i = 0; i < size; ++i) {
		crc ^= buf[i];
		for (int bit = 0; bit < 8; ++bit)
			crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
	}
	return ~crc;
}

std::vector<uint8_t> random_bytes(size_t size, unsigned seed)
{
	std::mt19937 rng(seed);
	std::vector<uint8_t> bytes(size);
	for (auto &b : bytes)
		b = uint8_t(rng());
	return bytes;
}

class Crc32 : public testing::Test {
protected:
	void SetUp() override { xz_crc32_table_build(); }
};

TEST_F(Crc32, EveryShortLengthAtEveryOffset)
{
	const std::vector<uint8_t> data = random_bytes(64 + 8 + 8, 1);
	// 8-byte aligned storage, so that the offsets are the addresses' own.
	alignas(8) uint8_t buffer[64 + 16];
	std::copy(data.begin(), data.end(), buffer);
	for (size_t offset = 0; offset < 8; ++offset) {
		for (size_t length = 0; length <= 64; ++length) {
			SCOPED_TRACE(testing::Message() << "offset " << offset << ", length " << length);
			EXPECT_EQ(xz_crc32(buffer + offset, length, 0),
				  reference_crc32(buffer + offset, length, 0));
			EXPECT_EQ(xz_crc32(buffer + offset, length, 0x12345678),
				  reference_crc32(buffer + offset, length, 0x12345678));
		}
	}
}

TEST_F(Crc32, LargeBufferInOneCallAndInPieces)
{
	const std::vector<uint8_t> data = random_bytes(1 << 20, 2);
	const uint32_t whole = reference_crc32(data.data(), data.size(), 0);
	for (size_t offset = 0; offset < 4; ++offset) {
		SCOPED_TRACE(testing::Message() << "offset " << offset);
		const uint8_t *p = data.data() + offset;
		const size_t size = data.size() - offset;
		EXPECT_EQ(xz_crc32(p, size, 0), reference_crc32(p, size, 0));
	}
	// Pieces of odd sizes: each call's CRC carries into the next.
	uint32_t crc = 0;
	size_t at = 0;
	for (size_t piece = 1; at < data.size(); piece = piece * 3 + 1) {
		const size_t n = std::min(piece, data.size() - at);
		crc = xz_crc32(data.data() + at, n, crc);
		at += n;
	}
	EXPECT_EQ(crc, whole);
	// The check value of the CRC-32 used by .xz.
	const char check[] = "123456789";
	EXPECT_EQ(xz_crc32(reinterpret_cast<const uint8_t *>(check), 9, 0), 0xcbf43926u);
}

}  // namespace

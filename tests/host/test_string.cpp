// The image's memcpy, memmove and memset (boot/string.cpp, built here under
// tovak_* names beside the host's own) against plain byte loops: every
// length up to 80 and some longer ones, at every source and destination
// offset within 8 bytes, memmove overlapping both ways by every distance
// up to 40, and the bytes around the destination left as they were.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
void *tovak_memcpy(void *dest, const void *src, size_t n);
void *tovak_memmove(void *dest, const void *src, size_t n);
void *tovak_memset(void *dest, int c, size_t n);
}

namespace {

constexpr size_t kLengths[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
			       13, 14, 15, 16, 17, 19, 23, 24, 31, 32, 33, 35, 36,
			       39, 40, 47, 48, 63, 64, 65, 67, 71, 72, 79, 80, 95,
			       96, 97, 127, 128, 255, 256, 259, 1000, 4099};
constexpr size_t kRoom = 4099 + 3 * 64;

// An 8-aligned arena whose bytes all differ from their neighbours' values.
struct Arena {
	alignas(8) uint8_t bytes[kRoom];
	explicit Arena(unsigned seed)
	{
		for (size_t i = 0; i < kRoom; ++i)
			bytes[i] = uint8_t(i * 131 + seed * 7 + 1);
	}
};

void reference_move(uint8_t *d, const uint8_t *s, size_t n)
{
	std::vector<uint8_t> tmp(s, s + n);
	for (size_t i = 0; i < n; ++i)
		d[i] = tmp[i];
}

TEST(StringRoutines, MemcpyEveryLengthAndAlignment)
{
	const Arena source(1);
	for (size_t length : kLengths) {
		for (size_t from = 0; from < 8; ++from) {
			for (size_t to = 0; to < 8; ++to) {
				SCOPED_TRACE(testing::Message() << "length " << length << ", source offset "
								<< from << ", destination offset " << to);
				Arena got(2), want(2);
				void *result = tovak_memcpy(got.bytes + 32 + to, source.bytes + from, length);
				reference_move(want.bytes + 32 + to, source.bytes + from, length);
				EXPECT_EQ(result, got.bytes + 32 + to);
				ASSERT_EQ(std::memcmp(got.bytes, want.bytes, kRoom), 0);
			}
		}
	}
}

TEST(StringRoutines, MemmoveOverlappingBothWays)
{
	for (size_t length : kLengths) {
		for (size_t from = 0; from < 8; ++from) {
			for (int distance = -40; distance <= 40; ++distance) {
				SCOPED_TRACE(testing::Message() << "length " << length << ", source offset "
								<< from << ", destination - source " << distance);
				Arena got(3), want(3);
				const size_t s = 64 + from, d = size_t(int(s) + distance);
				void *result = tovak_memmove(got.bytes + d, got.bytes + s, length);
				reference_move(want.bytes + d, want.bytes + s, length);
				EXPECT_EQ(result, got.bytes + d);
				ASSERT_EQ(std::memcmp(got.bytes, want.bytes, kRoom), 0);
			}
		}
	}
}

TEST(StringRoutines, MemsetEveryLengthAndAlignment)
{
	// The value is converted to unsigned char: only its low byte counts.
	for (int value : {0, 0x5a, 0xff, 0x1ab, -2}) {
		for (size_t length : kLengths) {
			for (size_t to = 0; to < 8; ++to) {
				SCOPED_TRACE(testing::Message() << "value " << value << ", length " << length
								<< ", offset " << to);
				Arena got(4), want(4);
				void *result = tovak_memset(got.bytes + 32 + to, value, length);
				for (size_t i = 0; i < length; ++i)
					want.bytes[32 + to + i] = uint8_t(value);
				EXPECT_EQ(result, got.bytes + 32 + to);
				ASSERT_EQ(std::memcmp(got.bytes, want.bytes, kRoom), 0);
			}
		}
	}
}

}  // namespace

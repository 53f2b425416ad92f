// CRC32 (IEEE 802.3, reflected, polynomial 0xedb88320) for the .xz
// decoder's integrity checks, slice by 8: eight bytes a step through eight
// tables, each entry of table k being the CRC of its byte followed by k
// zero bytes. Table 0 is built at run time in the BSS; tables 1 to 7 are
// constant data computed at compile time, so that the memory behind the
// image does not grow. The bytes in front of the first word boundary go
// one at a time, then aligned word loads, eight bytes a step, then the
// rest one at a time: no unaligned access.

#include "xz_config.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word steps take the first byte low");

namespace {

constexpr uint32_t kPolynomial = 0xedb88320u;
constexpr int kSlices = 8;

struct CrcSlices {
	uint32_t table[kSlices - 1][256];
};

constexpr uint32_t crc_of_byte(uint32_t byte)
{
	uint32_t r = byte;
	for (int j = 0; j < 8; ++j)
		r = (r >> 1) ^ (kPolynomial & (0u - (r & 1)));
	return r;
}

constexpr CrcSlices make_slices()
{
	CrcSlices s{};
	for (uint32_t i = 0; i < 256; ++i) {
		uint32_t r = crc_of_byte(i);
		for (int k = 0; k < kSlices - 1; ++k) {
			r = (r >> 8) ^ crc_of_byte(r & 0xff);
			s.table[k][i] = r;
		}
	}
	return s;
}

// Tables 1 to 7 (index k - 1).
constexpr CrcSlices kSlicesTable = make_slices();

// Words of a buffer that was written byte by byte.
typedef uint32_t data_word __attribute__((may_alias));

}  // namespace

extern "C" {

uint32_t xz_crc32_table[256];

void xz_crc32_table_build(void)
{
	for (uint32_t i = 0; i < 256; ++i)
		xz_crc32_table[i] = crc_of_byte(i);
}

uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc)
{
	const uint32_t *t0 = xz_crc32_table;
	crc = ~crc;
	while (size != 0 && (reinterpret_cast<uintptr_t>(buf) & 3) != 0) {
		crc = t0[(*buf++ ^ crc) & 0xff] ^ (crc >> 8);
		--size;
	}

	const uint32_t *t1 = kSlicesTable.table[0];
	const uint32_t *t2 = kSlicesTable.table[1];
	const uint32_t *t3 = kSlicesTable.table[2];
	const uint32_t *t4 = kSlicesTable.table[3];
	const uint32_t *t5 = kSlicesTable.table[4];
	const uint32_t *t6 = kSlicesTable.table[5];
	const uint32_t *t7 = kSlicesTable.table[6];
	const data_word *words = reinterpret_cast<const data_word *>(buf);
	for (size_t steps = size / 8; steps != 0; --steps) {
		// Little-endian: the first byte is the low byte of each word.
		uint32_t low = words[0] ^ crc;
		uint32_t high = words[1];
		words += 2;
		crc = t7[low & 0xff] ^ t6[(low >> 8) & 0xff] ^ t5[(low >> 16) & 0xff] ^
		      t4[low >> 24] ^ t3[high & 0xff] ^ t2[(high >> 8) & 0xff] ^
		      t1[(high >> 16) & 0xff] ^ t0[high >> 24];
	}
	buf = reinterpret_cast<const uint8_t *>(words);
	size &= 7;

	while (size != 0) {
		crc = t0[(*buf++ ^ crc) & 0xff] ^ (crc >> 8);
		--size;
	}
	return ~crc;
}

}

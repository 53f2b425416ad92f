// What XZ Embedded needs around it when it is built alone as the
// benchmark's yardstick: its byte-wise CRC32 table and the plain byte-wise
// memory routines of a freestanding build. Kept apart from boot/ so that
// the yardstick stays the same whatever the image's own routines become.

#include "xz_config.h"

extern "C" {

uint32_t xz_crc32_table[256];

void xz_crc32_table_build(void)
{
	for (uint32_t i = 0; i < 256; ++i) {
		uint32_t r = i;
		for (int j = 0; j < 8; ++j)
			r = (r >> 1) ^ (0xedb88320u & (0u - (r & 1)));
		xz_crc32_table[i] = r;
	}
}

uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc)
{
	crc = ~crc;
	while (size != 0) {
		crc = xz_crc32_table[*buf++ ^ (crc & 0xff)] ^ (crc >> 8);
		--size;
	}
	return ~crc;
}

void *memcpy(void *dest, const void *src, size_t n)
{
	unsigned char *d = static_cast<unsigned char *>(dest);
	const unsigned char *s = static_cast<const unsigned char *>(src);
	while (n--)
		*d++ = *s++;
	return dest;
}

void *memmove(void *dest, const void *src, size_t n)
{
	unsigned char *d = static_cast<unsigned char *>(dest);
	const unsigned char *s = static_cast<const unsigned char *>(src);
	if (d <= s || d >= s + n) {
		while (n--)
			*d++ = *s++;
	} else {
		d += n;
		s += n;
		while (n--)
			*--d = *--s;
	}
	return dest;
}

void *memset(void *dest, int c, size_t n)
{
	unsigned char *d = static_cast<unsigned char *>(dest);
	while (n--)
		*d++ = static_cast<unsigned char>(c);
	return dest;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *p = static_cast<const unsigned char *>(a);
	const unsigned char *q = static_cast<const unsigned char *>(b);
	for (; n; --n, ++p, ++q) {
		if (*p != *q)
			return *p < *q ? -1 : 1;
	}
	return 0;
}

}

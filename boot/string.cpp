// The memory and string routines of the image, with their standard meanings.
// They run before the GOT fix-up and, on the firmware path, in the UEFI
// stub, so they touch nothing but their arguments. Built with -fno-builtin
// and without loop pattern replacement so that the compiler cannot turn
// them into calls to themselves.
//
// memcpy, memmove and memset move aligned words where they can: the MMU
// may be off, and on ARMv4 and ARMv5 an unaligned word access does not do
// what it says, so every word access is at a multiple of 4. Eight words a
// step where there are that many (one load and one store multiple on ARM;
// the same in plain C elsewhere, for the host tests), then single words,
// then bytes. A source that is not
// word-aligned where the destination is goes as aligned words shifted
// together. Nothing here is used on device memory, where the width of an
// access would matter. The string routines work byte by byte.

#include <stddef.h>
#include <stdint.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the shifted copy takes the first byte low");

namespace {

// Words that may alias whatever the caller stored there.
typedef uint32_t word __attribute__((may_alias));

inline bool word_aligned(const void *p)
{
	return (reinterpret_cast<uintptr_t>(p) & 3) == 0;
}

// The 32-byte steps, blocks > 0 of them, between word-aligned pointers
// that advance: upwards from the start, or downwards from the end.
#if defined(__arm__)
#define EIGHT_REGISTERS "{r3, r4, r5, r6, r7, r8, r9, ip}"
#define EIGHT_CLOBBERS "r3", "r4", "r5", "r6", "r7", "r8", "r9", "ip"

inline void copy_blocks_up(word *&d, const word *&s, size_t blocks)
{
	__asm__ volatile("1:\n\t"
			 "ldmia	%[s]!, " EIGHT_REGISTERS "\n\t"
			 "stmia	%[d]!, " EIGHT_REGISTERS "\n\t"
			 "subs	%[n], %[n], #1\n\t"
			 "bne	1b"
			 : [d] "+r"(d), [s] "+r"(s), [n] "+r"(blocks)
			 :
			 : EIGHT_CLOBBERS, "cc", "memory");
}

inline void copy_blocks_down(word *&d, const word *&s, size_t blocks)
{
	__asm__ volatile("1:\n\t"
			 "ldmdb	%[s]!, " EIGHT_REGISTERS "\n\t"
			 "stmdb	%[d]!, " EIGHT_REGISTERS "\n\t"
			 "subs	%[n], %[n], #1\n\t"
			 "bne	1b"
			 : [d] "+r"(d), [s] "+r"(s), [n] "+r"(blocks)
			 :
			 : EIGHT_CLOBBERS, "cc", "memory");
}

inline void fill_blocks(word *&d, word w, size_t blocks)
{
	__asm__ volatile("mov	r3, %[w]\n\t"
			 "mov	r4, %[w]\n\t"
			 "mov	r5, %[w]\n\t"
			 "mov	r6, %[w]\n\t"
			 "mov	r7, %[w]\n\t"
			 "mov	r8, %[w]\n\t"
			 "mov	r9, %[w]\n\t"
			 "mov	ip, %[w]\n"
			 "1:\n\t"
			 "stmia	%[d]!, " EIGHT_REGISTERS "\n\t"
			 "subs	%[n], %[n], #1\n\t"
			 "bne	1b"
			 : [d] "+r"(d), [n] "+r"(blocks)
			 : [w] "r"(w)
			 : EIGHT_CLOBBERS, "cc", "memory");
}
#else
inline void copy_blocks_up(word *&d, const word *&s, size_t blocks)
{
	for (; blocks; --blocks, d += 8, s += 8) {
		word a = s[0], b = s[1], c = s[2], e = s[3];
		word f = s[4], g = s[5], h = s[6], i = s[7];
		d[0] = a; d[1] = b; d[2] = c; d[3] = e;
		d[4] = f; d[5] = g; d[6] = h; d[7] = i;
	}
}

inline void copy_blocks_down(word *&d, const word *&s, size_t blocks)
{
	for (; blocks; --blocks) {
		d -= 8;
		s -= 8;
		word a = s[0], b = s[1], c = s[2], e = s[3];
		word f = s[4], g = s[5], h = s[6], i = s[7];
		d[0] = a; d[1] = b; d[2] = c; d[3] = e;
		d[4] = f; d[5] = g; d[6] = h; d[7] = i;
	}
}

inline void fill_blocks(word *&d, word w, size_t blocks)
{
	for (; blocks; --blocks, d += 8) {
		d[0] = w; d[1] = w; d[2] = w; d[3] = w;
		d[4] = w; d[5] = w; d[6] = w; d[7] = w;
	}
}
#endif

// Copies n bytes upwards, d < s or no overlap, with d word-aligned.
// Every word read holds at least one byte of the source: reading ahead of
// writing keeps an overlap with d below s correct.
void copy_up_aligned_dest(unsigned char *d, const unsigned char *s, size_t n)
{
	word *dw = reinterpret_cast<word *>(d);
	if (word_aligned(s)) {
		const word *sw = reinterpret_cast<const word *>(s);
		if (n >= 32)
			copy_blocks_up(dw, sw, n / 32);
		n &= 31;
		for (; n >= 4; n -= 4)
			*dw++ = *sw++;
		s = reinterpret_cast<const unsigned char *>(sw);
	} else if (n >= 4) {
		// Destination word i takes the high bytes of source word i and the
		// low bytes of word i + 1 (little-endian), all read aligned.
		const unsigned shift = 8 * (reinterpret_cast<uintptr_t>(s) & 3);
		const word *sw = reinterpret_cast<const word *>(s - shift / 8);
		word low = *sw++;
		for (; n >= 4 * 4; n -= 4 * 4, dw += 4, sw += 4) {
			word a = sw[0], b = sw[1], c = sw[2], e = sw[3];
			dw[0] = (low >> shift) | (a << (32 - shift));
			dw[1] = (a >> shift) | (b << (32 - shift));
			dw[2] = (b >> shift) | (c << (32 - shift));
			dw[3] = (c >> shift) | (e << (32 - shift));
			low = e;
		}
		for (; n >= 4; n -= 4) {
			word high = *sw++;
			*dw++ = (low >> shift) | (high << (32 - shift));
			low = high;
		}
		s = reinterpret_cast<const unsigned char *>(sw) - 4 + shift / 8;
	}
	d = reinterpret_cast<unsigned char *>(dw);
	while (n--)
		*d++ = *s++;
}

// Copies n bytes upwards; correct when d < s or the two do not overlap.
void copy_up(unsigned char *d, const unsigned char *s, size_t n)
{
	while (n && !word_aligned(d)) {
		*d++ = *s++;
		--n;
	}
	copy_up_aligned_dest(d, s, n);
}

// Copies n bytes downwards, from the end; correct when d > s.
void copy_down(unsigned char *d, const unsigned char *s, size_t n)
{
	d += n;
	s += n;
	if (((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & 3) == 0) {
		while (n && !word_aligned(d)) {
			*--d = *--s;
			--n;
		}
		word *dw = reinterpret_cast<word *>(d);
		const word *sw = reinterpret_cast<const word *>(s);
		if (n >= 32)
			copy_blocks_down(dw, sw, n / 32);
		n &= 31;
		for (; n >= 4; n -= 4)
			*--dw = *--sw;
		d = reinterpret_cast<unsigned char *>(dw);
		s = reinterpret_cast<const unsigned char *>(sw);
	}
	while (n--)
		*--d = *--s;
}

}  // namespace

extern "C" {

void *memcpy(void *dest, const void *src, size_t n)
{
	copy_up(static_cast<unsigned char *>(dest), static_cast<const unsigned char *>(src), n);
	return dest;
}

void *memmove(void *dest, const void *src, size_t n)
{
	unsigned char *d = static_cast<unsigned char *>(dest);
	const unsigned char *s = static_cast<const unsigned char *>(src);
	if (d <= s || d >= s + n)
		copy_up(d, s, n);
	else
		copy_down(d, s, n);
	return dest;
}

void *memset(void *dest, int c, size_t n)
{
	unsigned char *d = static_cast<unsigned char *>(dest);
	const unsigned char byte = static_cast<unsigned char>(c);
	while (n && !word_aligned(d)) {
		*d++ = byte;
		--n;
	}
	word *dw = reinterpret_cast<word *>(d);
	const word w = byte * 0x01010101u;
	if (n >= 32)
		fill_blocks(dw, w, n / 32);
	n &= 31;
	for (; n >= 4; n -= 4)
		*dw++ = w;
	d = reinterpret_cast<unsigned char *>(dw);
	while (n--)
		*d++ = byte;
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

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = static_cast<const unsigned char *>(s);
	for (; n; --n, ++p) {
		if (*p == static_cast<unsigned char>(c))
			return const_cast<unsigned char *>(p);
	}
	return nullptr;
}

size_t strlen(const char *s)
{
	const char *p = s;
	while (*p)
		++p;
	return size_t(p - s);
}

size_t strnlen(const char *s, size_t max)
{
	size_t n = 0;
	while (n < max && s[n])
		++n;
	return n;
}

int strcmp(const char *a, const char *b)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
	const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
	while (*p && *p == *q) {
		++p;
		++q;
	}
	return *p < *q ? -1 : *p > *q ? 1 : 0;
}

int strncmp(const char *a, const char *b, size_t n)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
	const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
	for (; n; --n, ++p, ++q) {
		if (*p != *q)
			return *p < *q ? -1 : 1;
		if (!*p)
			break;
	}
	return 0;
}

char *strchr(const char *s, int c)
{
	for (;; ++s) {
		if (*s == static_cast<char>(c))
			return const_cast<char *>(s);
		if (!*s)
			return nullptr;
	}
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;
	for (;; ++s) {
		if (*s == static_cast<char>(c))
			last = s;
		if (!*s)
			return const_cast<char *>(last);
	}
}

char *strstr(const char *haystack, const char *needle)
{
	size_t n = strlen(needle);
	for (; *haystack; ++haystack) {
		if (!strncmp(haystack, needle, n))
			return const_cast<char *>(haystack);
	}
	return n ? nullptr : const_cast<char *>(haystack);
}

}

// The bounded text formatter on generated formats and arguments.
//
// Two ways to read an input:
//  * generated (first byte even): the input drives a generator of
//    conversions and their arguments, so every argument has
//    the type its conversion reads; each integer conversion without the
//    '#' flag is also compared with the host's snprintf, whose meaning is
//    the same there;
//  * raw (first byte odd): the input is the format itself, and every
//    argument slot holds the address of a string that is NUL-terminated as
//    8-bit and as UTF-16 text, so any conversion may read any slot.
// In both, the text goes into an exact-size heap buffer (the sanitizer sees
// any store past size) and into a buffer large enough for all of it; the
// results must agree, and the bounded buffer must hold the full text's
// prefix, ending early only before a multibyte character that did not fit,
// with everything after it left alone.
//
// The arguments go through 64 32-bit slots: the programs are i386, where a
// variadic argument of 4 bytes takes one stack slot and one of 8 bytes two,
// low word first.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "uefi/formatter.h"

namespace {

constexpr size_t kSlots = 64;
constexpr uint32_t kFullTextLimit = 1u << 20;
constexpr unsigned char kUntouched = 0xa5;

struct Input {
	const uint8_t *data;
	size_t size;
	size_t at = 0;
	bool empty() const { return at >= size; }
	uint8_t byte() { return at < size ? data[at++] : 0; }
	uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
	uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
};

template <size_t... I>
int call_with_slots(char *buffer, uint32_t size, const char *format, const uint32_t *slots,
		    std::index_sequence<I...>)
{
	return format_text(buffer, size, format, slots[I]...);
}

int run(char *buffer, uint32_t size, const char *format, const uint32_t *slots)
{
	return call_with_slots(buffer, size, format, slots, std::make_index_sequence<kSlots>());
}

uint32_t utf8_sequence_length(unsigned char lead)
{
	if (lead >= 0xf0)
		return 4;
	if (lead >= 0xe0)
		return 3;
	if (lead >= 0xc0)
		return 2;
	return 1;
}

// Formats into an exact buffer of size bytes and into a large one, and
// checks the two against each other. With ascii_8bit, every byte of 0x80
// and above in the text comes from a UTF-16 argument, so the text can be
// walked by characters: each multibyte character must be stored whole, or,
// when it would reach the last byte, cut.
void check_bounded(const char *format, const uint32_t *slots, uint32_t size, bool ascii_8bit)
{
	unsigned char *bounded = static_cast<unsigned char *>(malloc(size));
	memset(bounded, kUntouched, size);
	int result = run(reinterpret_cast<char *>(bounded), size, format, slots);
	uint32_t full_size = static_cast<uint32_t>(result) + 1;
	if (result < 0 || full_size > kFullTextLimit) {
		free(bounded);
		return;
	}
	std::vector<unsigned char> full(full_size, kUntouched);
	if (run(reinterpret_cast<char *>(full.data()), full_size, format, slots) != result)
		abort();
	if (full[result] != 0)
		abort();
	if (size != 0) {
		uint32_t stored = static_cast<uint32_t>(result) < size - 1 ? static_cast<uint32_t>(result) : size - 1;
		uint32_t i = 0;
		while (i < stored && bounded[i] == full[i])
			++i;
		if (i < stored) {
			// A cut: a NUL where a multibyte character that would
			// have reached the last byte began, then nothing stored.
			if (bounded[i] != 0 || full[i] < 0xc0 || i + utf8_sequence_length(full[i]) < size)
				abort();
			for (uint32_t j = i + 1; j < size - 1; ++j) {
				if (bounded[j] != kUntouched)
					abort();
			}
		}
		if (bounded[stored] != 0)
			abort();
		for (uint32_t p = 0; ascii_8bit && p + 1 < size && p < static_cast<uint32_t>(result);) {
			uint32_t n = utf8_sequence_length(full[p]);
			if (n > 1 && p + n >= size) {
				if (bounded[p] != 0)
					abort();
				break;
			}
			p += n;
		}
	}
	free(bounded);
}

struct Generated {
	std::string format;
	uint32_t slots[kSlots] = {};
	size_t used = 0;
	std::vector<void *> strings;
	void push(uint32_t v)
	{
		if (used < kSlots)
			slots[used++] = v;
	}
	~Generated()
	{
		for (void *p : strings)
			free(p);
	}
};

// A string argument in an exact heap block (a read past it is seen): 8-bit
// or UTF-16 units from the input, terminated, except an 8-bit one whose
// precision p bounds it: p bytes and no NUL.
uint32_t make_string(Input &in, Generated &g, bool wide, int precision)
{
	size_t n = in.byte() % 24;
	std::vector<uint8_t> bytes;
	if (wide) {
		for (size_t i = 0; i < n; ++i) {
			uint16_t u = in.u16();
			if (u == 0)
				u = 'z';
			bytes.push_back(static_cast<uint8_t>(u));
			bytes.push_back(static_cast<uint8_t>(u >> 8));
		}
		bytes.push_back(0);
		bytes.push_back(0);
	} else {
		for (size_t i = 0; i < n; ++i) {
			uint8_t b = in.byte() & 0x7f;
			bytes.push_back(b ? b : 'z');
		}
		if (precision < 0 || static_cast<size_t>(precision) > n)
			bytes.push_back(0);
		else
			bytes.resize(static_cast<size_t>(precision));
	}
	void *copy = malloc(bytes.empty() ? 1 : bytes.size());
	if (!bytes.empty())
		memcpy(copy, bytes.data(), bytes.size());
	g.strings.push_back(copy);
	return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy));
}

// Appends a width or precision; returns its value (-1 when absent) and
// pushes the argument of an asterisk.
int add_number(Input &in, Generated &g, bool precision)
{
	uint8_t kind = in.byte() % 5;
	if (kind == 0)
		return -1;
	if (precision)
		g.format += '.';
	if (kind == 1)
		return 0;  // a lone period, or no width digits
	if (kind == 2 || kind == 3) {
		int v = kind == 2 ? in.byte() % 40 : in.u16() % 1000;
		g.format += std::to_string(v);
		return v;
	}
	g.format += '*';
	int v = static_cast<int8_t>(in.byte());
	g.push(static_cast<uint32_t>(v));
	return precision && v < 0 ? -1 : v;
}

template <size_t... I>
int host_with_slots(char *buffer, size_t size, const char *format, const uint32_t *slots,
		    std::index_sequence<I...>)
{
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"
	return snprintf(buffer, size, format, slots[I]...);
#pragma clang diagnostic pop
}

void check_against_host(const std::string &format, const uint32_t *slots, size_t used)
{
	char ours[1200];
	char host[1200];
	uint32_t padded[kSlots] = {};
	memcpy(padded, slots, used * sizeof(uint32_t));
	int a = run(ours, sizeof(ours), format.c_str(), padded);
	int b = host_with_slots(host, sizeof(host), format.c_str(), padded, std::make_index_sequence<kSlots>());
	if (a != b || strcmp(ours, host) != 0) {
		fprintf(stderr, "format \"%s\": ours \"%s\" (%d), host \"%s\" (%d)\n", format.c_str(), ours, a,
			host, b);
		abort();
	}
}

void generated(Input &in, uint32_t size)
{
	Generated g;
	for (int specs = 0; specs < 14 && !in.empty() && g.used + 4 <= kSlots; ++specs) {
		uint8_t op = in.byte() % 8;
		if (op < 3) {
			char c = static_cast<char>(in.byte() & 0x7f);
			g.format += c == '%' || c == 0 ? 'a' : c;
			continue;
		}
		if (op == 3) {
			g.format += "%%";
			continue;
		}
		size_t spec_start = g.format.size();
		size_t slot_start = g.used;
		g.format += '%';
		uint8_t flags = in.byte();
		for (int i = 0; i < 5; ++i) {
			if (flags & (1 << i))
				g.format += "-0+ #"[i];
		}
		add_number(in, g, false);
		int precision = add_number(in, g, true);
		static const char *const lengths[] = {"", "hh", "h", "l", "ll"};
		uint8_t length = in.byte() % 5;
		g.format += lengths[length];
		static const char conversions[] = "cdiopsuxXq%";
		char conversion = conversions[in.byte() % (sizeof(conversions) - 1)];
		g.format += conversion;
		switch (conversion) {
		case 'c':
			g.push(length == 3 ? in.u16() : in.byte() & 0x7fu);
			break;
		case 's':
			if (in.byte() & 1)
				g.push(0);  // NULL
			else
				g.push(make_string(in, g, length == 3, precision));
			break;
		case 'p':
			g.push(in.u32());
			break;
		case 'q':
		case '%':
			break;  // the output ends here
		default:
			g.push(in.u32());
			if (length == 4)
				g.push(in.u32());
			break;
		}
		// Integer conversions without '#' mean the same to the host.
		if (strchr("diouxX", conversion) && !(flags & 16)) {
			check_against_host(g.format.substr(spec_start), g.slots + slot_start, g.used - slot_start);
		}
		if (conversion == 'q' || conversion == '%')
			break;
	}
	check_bounded(g.format.c_str(), g.slots, size, true);
}

void raw(Input &in, uint32_t size)
{
	size_t n = in.size - in.at;
	char *format = static_cast<char *>(malloc(n + 1));
	memcpy(format, in.data + in.at, n);
	format[n] = '\0';
	// Each conversion takes at most four slots.
	size_t percents = 0;
	for (size_t i = 0; i < n && format[i]; ++i) {
		if (format[i] == '%' && ++percents > kSlots / 4) {
			format[i] = '\0';
			break;
		}
	}
	static char16_t text[9] = {u'a', u'b', 0xd83d, 0xde00, u'c', 0x20ac, 0xdc00, u'd', 0};
	uint32_t slots[kSlots];
	for (uint32_t &s : slots)
		s = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text));
	check_bounded(format, slots, size, false);
	free(format);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Input in{data, size};
	uint8_t mode = in.byte();
	uint32_t buffer_size = in.u16() % 300;
	if (mode & 1)
		raw(in, buffer_size);
	else
		generated(in, buffer_size);
	return 0;
}

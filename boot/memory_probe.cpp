// The memory-start probe: confirms the guess made from the running address
// or replaces it with the start of RAM that the devicetree describes.
//
// It runs before the GOT fix-up and the BSS clearing, with MMU and caches
// off: no global variable, only the arguments, the stack and constant data
// reached relative to the program counter (the property names). The tree is
// read in place and byte by byte, since nothing guarantees its alignment
// beyond what libfdt itself checks. Every doubt gives the guess back.

#include <stdint.h>

#include <libfdt.h>

#include "memory_probe.h"

namespace {

// An address range bounded by one entry of a "reg"-style property.
struct Span {
	uint32_t start;
	uint64_t end;  // exclusive; start + size may pass 4 GiB
};

// A memory start found in the tree is rounded up to a multiple of 2 MiB.
constexpr uint32_t memory_start_align_mask = 0x1fffff;
constexpr uint32_t no_bank_found = 0xffffffff;

uint32_t cell_at(const void *cells, uint32_t index)
{
	return fdt32_ld(static_cast<const fdt32_t *>(cells) + index);
}

// Reads the entry at cells: address_cells cells of address, then
// size_cells cells of size. False when the entry is not usable: size 0, or
// an address at or above 4 GiB.
bool read_entry(const void *cells, uint32_t address_cells, uint32_t size_cells, Span *span)
{
	uint64_t size = read_cells_number(static_cast<const fdt32_t *>(cells) + address_cells,
					  size_cells);
	if (size == 0)
		return false;
	if (address_cells == 2 && cell_at(cells, 0) != 0)
		return false;
	span->start = cell_at(cells, address_cells - 1);
	span->end = uint64_t(span->start) + size;
	return true;
}

}  // namespace

extern "C" uint64_t read_cells_number(const void *cells, uint32_t count)
{
	if (count == 2)
		return (uint64_t(cell_at(cells, 0)) << 32) | cell_at(cells, 1);
	return cell_at(cells, 0);
}

extern "C" uint32_t read_root_cell_count(const void *blob, const char *name)
{
	int root = fdt_path_offset(blob, "/");
	if (root < 0)
		return 1;
	int len;
	const void *value = fdt_getprop(blob, root, name, &len);
	if (!value || len < 4)
		return 1;
	return cell_at(value, 0);
}

extern "C" uint32_t probe_memory_start(uint32_t guess, uintptr_t blob_address)
{
	if (blob_address == 0)
		return guess;
	const void *blob = reinterpret_cast<const void *>(blob_address);
	if (fdt32_ld(static_cast<const fdt32_t *>(blob)) != FDT_MAGIC)
		return guess;

	uint32_t address_cells = read_root_cell_count(blob, "#address-cells");
	uint32_t size_cells = read_root_cell_count(blob, "#size-cells");
	// Counts of 1 and 2 are understood; 0 would make an entry without
	// address or size, and anything above 2 (negative ones too) a number
	// wider than 64 bits.
	if (address_cells - 1 > 1 || size_cells - 1 > 1)
		return guess;
	const uint32_t entry_cells = address_cells + size_cells;
	const int entry_bytes = int(entry_cells * 4);

	// The usable range in /chosen bounds every bank, and the guess no
	// longer counts.
	bool have_range = false;
	Span range = {0, 0};
	int chosen = fdt_path_offset(blob, "/chosen");
	if (chosen >= 0) {
		int len;
		const void *value = fdt_getprop(blob, chosen, "tovak,usable-memory-range", &len);
		if (value && len >= entry_bytes) {
			if (!read_entry(value, address_cells, size_cells, &range))
				return guess;
			have_range = true;
		}
	}

	int node = fdt_next_node(blob, -1, nullptr);
	if (node < 0)
		return guess;
	uint32_t lowest_start = no_bank_found;
	for (; node >= 0; node = fdt_next_node(blob, node, nullptr)) {
		const char *type = static_cast<const char *>(
			fdt_getprop(blob, node, "device_type", nullptr));
		if (!type || strcmp(type, "memory") != 0)
			continue;

		// The usable part of the node, when it is given, replaces "reg"
		// entirely, even when it holds no whole entry.
		int len;
		const void *banks = fdt_getprop(blob, node, "tovak,usable-memory", &len);
		if (!banks)
			banks = fdt_getprop(blob, node, "reg", &len);
		if (!banks)
			continue;
		uint32_t cells = uint32_t(len >> 2);
		if (cells < entry_cells)
			continue;

		const fdt32_t *entry = static_cast<const fdt32_t *>(banks);
		for (; cells >= entry_cells; cells -= entry_cells, entry += entry_cells) {
			Span bank;
			if (!read_entry(entry, address_cells, size_cells, &bank))
				continue;
			if (!have_range) {
				if (bank.start <= guess && guess < bank.end)
					return guess;
				if (bank.start <= lowest_start)
					lowest_start = bank.start;
			} else {
				uint32_t s = bank.start > range.start ? bank.start : range.start;
				uint64_t e = bank.end < range.end ? bank.end : range.end;
				if (s < e && s <= lowest_start)
					lowest_start = s;
			}
		}
	}

	if (lowest_start == no_bank_found)
		return guess;
	return ((lowest_start - 1) | memory_start_align_mask) + 1;
}

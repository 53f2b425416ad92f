// The memory-start probe over small devicetrees written with libfdt's
// sequential-write functions: a table of trees, guesses and the start of
// RAM each must give.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <libfdt.h>

#include "memory_probe.h"

namespace {

// Builds small devicetrees from nested Node and Prop values and checks which start of RAM
// probe_memory_start() derives from each tree and a guess. The helper functions encode properties
// in devicetree form, Tree writes them into a buffer through libfdt, and the test passes that
// buffer's address to the probe. Most of the rules sit in one table of cases; trees that are no
// devicetree or are damaged have tests of their own, as have the two functions that read cells.
constexpr uint32_t MiB = 0x100000;

struct Prop {
	std::string name;
	std::vector<uint8_t> value;
};

// Properties and children are kept apart because the sequential writer needs all of a node's
// properties before its first child.
struct Node {
	std::string name;
	std::vector<Prop> props;
	std::vector<Node> children;
};

Prop cells(const char *name, std::initializer_list<uint32_t> values)
{
	Prop p{name, {}};
	for (uint32_t v : values) {
		// Devicetree cells are big-endian, so the top byte goes first: 0x12345678 becomes 12 34 56
		// 78.
		for (int shift = 24; shift >= 0; shift -= 8)
			p.value.push_back(uint8_t(v >> shift));
	}
	return p;
}

// Gives a property raw bytes, which allows lengths that are no whole number of cells, such as a
// 2-byte cell count.
Prop bytes(const char *name, std::initializer_list<uint8_t> values)
{
	return Prop{name, values};
}

Prop text(const char *name, const char *value)
{
	// The terminating zero is part of a devicetree string, hence the + 1.
	return Prop{name, std::vector<uint8_t>(value, value + strlen(value) + 1)};
}

// With these counts an entry is 8 bytes, one cell of address and one of size; with cells_2_2 it is
// 16 bytes, and each number has its high cell first.
const std::vector<Prop> cells_1_1 = {cells("#address-cells", {1}), cells("#size-cells", {1})};
const std::vector<Prop> cells_2_2 = {cells("#address-cells", {2}), cells("#size-cells", {2})};

Node memory(const char *name, std::initializer_list<uint32_t> reg)
{
	// The device_type property is what makes this a memory node; the name given is free, and one
	// test uses plain "a" and "b".
	return Node{name, {text("device_type", "memory"), cells("reg", reg)}, {}};
}

// The range is read with the root's cell counts, so a tree using cells_2_2 needs four values here.
Node chosen_range(std::initializer_list<uint32_t> range)
{
	return Node{"chosen", {cells("tovak,usable-memory-range", range)}, {}};
}

// A finished devicetree in an 8-byte aligned buffer, as libfdt requires.
class Tree {
public:
	// The elements are 64-bit to give the alignment, 512 of them for 4096 bytes. The calls follow
	// libfdt's fixed order: create, finish the reserve map, write the nodes, finish. EXPECT is
	// used because ASSERT needs a function returning void, which a constructor is not.
	explicit Tree(const Node &root) : buffer_(4096 / 8)
	{
		void *fdt = data();
		EXPECT_EQ(fdt_create(fdt, int(buffer_.size() * 8)), 0);
		EXPECT_EQ(fdt_finish_reservemap(fdt), 0);
		write(root);
		EXPECT_EQ(fdt_finish(fdt), 0);
	}

	void *data() { return buffer_.data(); }
	uintptr_t address() { return reinterpret_cast<uintptr_t>(data()); }

private:
	// Writes the node, then its children by recursion, so that each child lies between its
	// parent's begin and end tags. The root is the node with the empty name.
	void write(const Node &node)
	{
		void *fdt = data();
		EXPECT_EQ(fdt_begin_node(fdt, node.name.c_str()), 0);
		for (const Prop &p : node.props) {
			// An empty property still gets a valid value pointer: libfdt
			// copies its value with memcpy even when there are no bytes.
			static const uint8_t no_value = 0;
			const uint8_t *value = p.value.empty() ? &no_value : p.value.data();
			EXPECT_EQ(fdt_property(fdt, p.name.c_str(), value, int(p.value.size())), 0);
		}
		for (const Node &child : node.children)
			write(child);
		EXPECT_EQ(fdt_end_node(fdt), 0);
	}

	std::vector<uint64_t> buffer_;
};

struct Case {
	const char *name;
	// Returned as it is, without rounding, when it lies in a bank and no usable range applies, or
	// when nothing in the tree counts.
	uint32_t guess;
	Node root;
	uint32_t expect;
};

}  // namespace

TEST(MemoryProbe, NoDevicetreeKeepsTheGuess)
{
	// A tag list starts with the size and tag of its core entry.
	alignas(8) const uint32_t tag_list[] = {5, 0x54410001, 0, 0x1000, 0, 0, 0};
	EXPECT_EQ(probe_memory_start(0x40000000, 0), 0x40000000u);
	EXPECT_EQ(probe_memory_start(0x40000000, reinterpret_cast<uintptr_t>(tag_list)), 0x40000000u);

	// A valid tree with one byte of the magic changed is no devicetree.
	Tree tree({"", cells_1_1, {memory("memory@10000000", {0x10000000, 256 * MiB})}});
	// The magic is stored as d0 0d fe ed, so this turns the last byte into ec. Had the tree been
	// accepted, the result would be its bank at 0x10000000 and not the guess.
	static_cast<uint8_t *>(tree.data())[3] ^= 1;
	EXPECT_EQ(probe_memory_start(0x40000000, tree.address()), 0x40000000u);
}

TEST(MemoryProbe, Trees)
{
	// A bank holds the guess from its start up to, but not including, its end: 0x38000000 + 128
	// MiB ends at 0x40000000 and so does not hold that address. Otherwise the lowest start wins,
	// rounded up to 2 MiB: 0x40100000 gives 0x40200000. A usable range first clips the banks. With
	// 0x44000000 to 0x80000000, the bank at 0x40000000 ends at 0x41000000 and drops out, while the
	// one at 0x43000000 reaches 0x45000000 and is cut to start at 0x44000000, below the bank at
	// 0x60000000.
	const Case cases[] = {
		// Root cell counts.
		{"#address-cells 3", 0x08000000,
		 {"", {cells("#address-cells", {3}), cells("#size-cells", {1})},
		  {memory("memory", {0, 0, 0x40000000, 256 * MiB})}}, 0x08000000},
		{"#size-cells 3", 0x08000000,
		 {"", {cells("#address-cells", {1}), cells("#size-cells", {3})},
		  {memory("memory", {0x40000000, 0, 0, 256 * MiB})}}, 0x08000000},
		{"negative #size-cells counts as above 2", 0x08000000,
		 {"", {cells("#address-cells", {1}), cells("#size-cells", {0xffffffff})},
		  {memory("memory", {0x40000000, 256 * MiB})}}, 0x08000000},
		{"#address-cells 0", 0x08000000,
		 {"", {cells("#address-cells", {0}), cells("#size-cells", {1})},
		  {memory("memory", {256 * MiB, 256 * MiB})}}, 0x08000000},
		{"#size-cells 0", 0x08000000,
		 {"", {cells("#address-cells", {1}), cells("#size-cells", {0})},
		  {memory("memory", {0x40000000, 0x40000000})}}, 0x08000000},
		// With one size cell the first entry has size 0 and the second
		// counts; read as two size cells the one entry would start at
		// 0x50000000.
		{"missing #size-cells is 1", 0,
		 {"", {cells("#address-cells", {1})},
		  {memory("memory", {0x50000000, 0, 0x40000000, 16 * MiB})}}, 0x40000000},
		{"2-byte #size-cells is 1", 0,
		 {"", {cells("#address-cells", {1}), bytes("#size-cells", {0, 2})},
		  {memory("memory", {0x50000000, 0, 0x40000000, 16 * MiB})}}, 0x40000000},
		{"no root cell counts at all: 1 and 1", 0,
		 {"", {}, {memory("memory", {0x40100000, 16 * MiB})}}, 0x40200000},

		// Banks and the guess.
		{"bank starting at the guess contains it", 0x40000000,
		 {"", cells_1_1, {memory("memory", {0x20100000, 16 * MiB, 0x40000000, 512 * MiB})}},
		 0x40000000},
		{"bank ending at the guess does not", 0x40000000,
		 {"", cells_1_1, {memory("memory", {0x38000000, 128 * MiB})}}, 0x38000000},
		{"a bank containing the guess wins over a lower one before it", 0x48000000,
		 {"", cells_1_1, {memory("memory@20000000", {0x20000000, 1 * MiB}),
				  memory("memory@40000000", {0x40000000, 512 * MiB})}}, 0x48000000},
		{"lowest bank start rounded up to 2 MiB", 0,
		 {"", cells_1_1, {memory("memory@60000000", {0x60000000, 256 * MiB}),
				  memory("memory@40100000", {0x40100000, 16 * MiB})}}, 0x40200000},
		{"lowest bank start already aligned", 0,
		 {"", cells_1_1, {memory("memory@60000000", {0x60000000, 256 * MiB}),
				  memory("memory@40000000", {0x40000000, 16 * MiB})}}, 0x40000000},
		{"bank at 0 stays 0", 0x40000000,
		 {"", cells_1_1, {memory("memory", {0, 16 * MiB})}}, 0},
		{"memory node deeper in the tree", 0,
		 {"", cells_1_1, {Node{"soc", {}, {memory("memory@40100000", {0x40100000, 16 * MiB})}}}},
		 0x40200000},
		{"no memory node", 0x08000000, {"", cells_1_1, {Node{"cpus", {}, {}}}}, 0x08000000},

		// Entries that do not count.
		{"zero-size bank ignored", 0,
		 {"", cells_1_1, {memory("memory", {0x30000000, 0, 0x40000000, 16 * MiB})}}, 0x40000000},
		{"only a zero-size bank", 0x08000000,
		 {"", cells_1_1, {memory("memory", {0x30000000, 0})}}, 0x08000000},
		{"high address cell ignored", 0,
		 {"", cells_2_2, {memory("memory", {1, 0x30000000, 0, 16 * MiB, 0, 0x40000000, 0, 16 * MiB})}},
		 0x40000000},
		{"only a bank above 4 GiB", 0x08000000,
		 {"", cells_2_2, {memory("memory", {1, 0, 0, 16 * MiB})}}, 0x08000000},
		{"5 cells of reg are two banks, the fifth ignored", 0,
		 {"", cells_1_1, {memory("memory", {0x60000000, 16 * MiB, 0x40100000, 16 * MiB, 0x30000000})}},
		 0x40200000},
		{"device_type that only begins with memory", 0,
		 {"", cells_1_1, {Node{"ram", {text("device_type", "memoryX"), cells("reg", {0x30000000, 16 * MiB})}, {}},
				  memory("memory", {0x40000000, 16 * MiB})}}, 0x40000000},
		{"a node named memory without device_type", 0,
		 {"", cells_1_1, {Node{"memory@30000000", {cells("reg", {0x30000000, 16 * MiB})}, {}},
				  memory("memory@40000000", {0x40000000, 16 * MiB})}}, 0x40000000},

		// Two cells of address and size.
		{"2-cell bank containing the guess", 0x60000000,
		 {"", cells_2_2, {memory("memory", {0, 0x40000000, 0, 0x40000000})}}, 0x60000000},
		{"2-cell size past 4 GiB contains the top of the space", 0xf8000000,
		 {"", cells_2_2, {memory("memory", {0, 0x80000000, 1, 0})}}, 0xf8000000},
		{"2-cell lowest start", 0,
		 {"", cells_2_2, {memory("memory", {0, 0x80000000, 0, 16 * MiB, 0, 0x40100000, 0, 16 * MiB})}},
		 0x40200000},

		// The node's usable memory replaces its "reg".
		{"usable memory replaces reg", 0,
		 {"", cells_1_1, {Node{"memory", {text("device_type", "memory"), cells("reg", {0x40000000, 1024 * MiB}),
						  cells("tovak,usable-memory", {0x44100000, 16 * MiB})}, {}}}},
		 0x44200000},
		{"too short usable memory skips the node despite a valid reg", 0x08000000,
		 {"", cells_1_1, {Node{"memory", {text("device_type", "memory"), cells("reg", {0x40000000, 1024 * MiB}),
						  cells("tovak,usable-memory", {0x44000000})}, {}}}},
		 0x08000000},
		{"empty usable memory skips the node", 0x08000000,
		 {"", cells_1_1, {Node{"memory", {text("device_type", "memory"), cells("reg", {0x40000000, 1024 * MiB}),
						  Prop{"tovak,usable-memory", {}}}, {}}}},
		 0x08000000},

		// The usable range in /chosen.
		{"usable range clips a bank that contains the guess", 0x40000000,
		 {"", cells_1_1, {chosen_range({0x48000000, 128 * MiB}), memory("memory", {0x40000000, 1024 * MiB})}},
		 0x48000000},
		{"usable range of size 0", 0x10000000,
		 {"", cells_1_1, {chosen_range({0x48000000, 0}), memory("memory", {0x40000000, 1024 * MiB})}},
		 0x10000000},
		{"usable range overlapping no bank", 0x08000000,
		 {"", cells_1_1, {chosen_range({0x80000000, 16 * MiB}), memory("memory", {0x40000000, 256 * MiB})}},
		 0x08000000},
		{"usable range starting where the bank ends", 0x08000000,
		 {"", cells_1_1, {chosen_range({0x50000000, 16 * MiB}), memory("memory", {0x40000000, 256 * MiB})}},
		 0x08000000},
		{"usable range below a bank leaves its start", 0,
		 {"", cells_1_1, {chosen_range({0x40000000, 1024 * MiB}), memory("memory", {0x40300000, 16 * MiB})}},
		 0x40400000},
		{"usable range picks the lowest clipped start over all banks", 0x40000000,
		 {"", cells_1_1, {chosen_range({0x44000000, 0x3c000000}),
				  memory("memory@60000000", {0x60000000, 256 * MiB}),
				  memory("memory@40000000", {0x40000000, 16 * MiB}),
				  memory("memory@43000000", {0x43000000, 32 * MiB})}},
		 0x44000000},
		{"usable range with a high address cell", 0x08000000,
		 {"", cells_2_2, {chosen_range({1, 0x48000000, 0, 128 * MiB}),
				  memory("memory", {0, 0x40000000, 0, 0x40000000})}},
		 0x08000000},
		{"usable range shorter than an entry is no range", 0x40000000,
		 {"", cells_1_1, {chosen_range({0x48000000}), memory("memory", {0x40000000, 1024 * MiB})}},
		 0x40000000},
		{"2-cell usable range", 0x40000000,
		 {"", cells_2_2, {chosen_range({0, 0x48000000, 0, 128 * MiB}),
				  memory("memory", {0, 0x40000000, 0, 0x40000000})}},
		 0x48000000},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A new tree for each case, alive until the probe has returned, since the probe reads it
		// by address.
		Tree tree(c.root);
		EXPECT_EQ(probe_memory_start(c.guess, tree.address()), c.expect)
			<< std::hex << "guess 0x" << c.guess;
	}
}

// A broken tree ends the walk; the banks found before the break still count.
TEST(MemoryProbe, BrokenStructureEndsTheWalk)
{
	// The second bank is the lower one, so it would give 0x30000000 if it still counted. Only the
	// first is left, and 0x40100000 rounds up to 0x40200000.
	Tree tree({"", cells_1_1, {memory("a", {0x40100000, 16 * MiB}), memory("b", {0x30000000, 16 * MiB})}});
	void *fdt = tree.data();
	int second = fdt_path_offset(fdt, "/b");
	// A negative result is a libfdt error and 0 is the root, so only a positive offset can be /b.
	ASSERT_GT(second, 0);
	// Node offsets are relative to the structure block, so the block's own offset has to be added
	// to reach the bytes of the tag.
	uint8_t *tag = static_cast<uint8_t *>(fdt) + fdt_off_dt_struct(fdt) + second;
	// 0xeeeeeeee is not a tag that the devicetree format knows, so the walk can't step past it.
	memset(tag, 0xee, 4);
	EXPECT_EQ(probe_memory_start(0, tree.address()), 0x40200000u);
}

TEST(MemoryProbe, ReadCellsNumber)
{
	alignas(4) const uint8_t cells[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22, 0x33, 0x44};
	EXPECT_EQ(read_cells_number(cells, 1), 0x12345678u);
	EXPECT_EQ(read_cells_number(cells, 2), 0x123456789abcdef0ull);
	// Only a count of 2 joins two cells; with 3 the result is the first cell alone, the same as
	// with 1.
	EXPECT_EQ(read_cells_number(cells, 3), 0x12345678u);
	// Cells need no alignment.
	EXPECT_EQ(read_cells_number(cells + 1, 2), 0x3456789abcdef011ull);
}

TEST(MemoryProbe, ReadRootCellCount)
{
	// The three properties have lengths of 4, 3 and 8 bytes. Too short to hold a cell, the second
	// counts as 1, just like a missing one; the longer third gives its first cell.
	Tree tree({"", {cells("#address-cells", {2}), bytes("#size-cells", {0, 0, 2}),
			cells("#interrupt-cells", {0xffffffff, 7})}, {}});
	EXPECT_EQ(read_root_cell_count(tree.data(), "#address-cells"), 2u);
	EXPECT_EQ(read_root_cell_count(tree.data(), "#size-cells"), 1u);
	// The count comes back unchecked, so it is up to the caller to refuse values above 2, as the
	// cases with 3 cells and with 0xffffffff expect of the probe.
	EXPECT_EQ(read_root_cell_count(tree.data(), "#interrupt-cells"), 0xffffffffu);
	EXPECT_EQ(read_root_cell_count(tree.data(), "#missing-cells"), 1u);
}

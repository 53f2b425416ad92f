// processor_cache_table as the image carries it: read from the linked ELF,
// each slot decoded to the routine it runs, then searched the way
// run_processor_cache_op searches it, for a table of processor IDs.

#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache.h"

namespace {

// The ELF file with its symbol table, read once.
class ElfImage {
public:
	// Parsing stops early, with valid_ still false, unless the file holds a 32-bit ARM ELF header.
	// Section headers are collected in one pass and symbols in a second, because a symbol table
	// refers by index to a string table that may come later in the file.
	explicit ElfImage(const char *path)
	{
		std::ifstream in(path, std::ios::binary);
		bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		// A path that cannot be opened leaves bytes_ empty, so it ends here as well.
		if (bytes_.size() < sizeof(Elf32_Ehdr))
			return;
		Elf32_Ehdr eh;
		std::memcpy(&eh, bytes_.data(), sizeof eh);
		if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
		    eh.e_machine != EM_ARM)
			return;
		for (unsigned i = 0; i < eh.e_shnum; i++) {
			Elf32_Shdr sh;
			// Copying with memcpy avoids reading a struct through a byte pointer that may not be
			// aligned for it. The stride is e_shentsize, the entry size the file itself states.
			std::memcpy(&sh, bytes_.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
			sections_.push_back(sh);
		}
		for (const Elf32_Shdr &sh : sections_) {
			if (sh.sh_type != SHT_SYMTAB)
				continue;
			// In a symbol table section, sh_link is the index of the string table that holds the
			// names; st_name is an offset into it.
			const Elf32_Shdr &strtab = sections_.at(sh.sh_link);
			for (unsigned off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
				Elf32_Sym sym;
				std::memcpy(&sym, bytes_.data() + sh.sh_offset + off, sizeof sym);
				std::string name(reinterpret_cast<const char *>(bytes_.data()) + strtab.sh_offset +
						 sym.st_name);
				if (name.empty() || name[0] == '$')
					continue;  // mapping symbols
				// When two symbols share a name, as static functions of different objects can, the
				// later entry replaces the earlier one.
				symbols_[name] = sym;
				// Keyed by start address, so of several function symbols at one address the last
				// in the table gives the name that decode_slot reports.
				if (ELF32_ST_TYPE(sym.st_info) == STT_FUNC)
					functions_[sym.st_value] = name;
			}
		}
		valid_ = true;
	}

	bool valid() const { return valid_; }

	// Returns null for an unknown name. The pointer leads into symbols_, which does not change
	// after construction, so it holds as long as the ElfImage lives.
	const Elf32_Sym *symbol(const std::string &name) const
	{
		auto it = symbols_.find(name);
		return it == symbols_.end() ? nullptr : &it->second;
	}

	// The routine that starts at address, or "" when none does.
	std::string function_at(uint32_t address) const
	{
		auto it = functions_.find(address);
		return it == functions_.end() ? "" : it->second;
	}

	// The little-endian word at a link address, from the loaded sections.
	bool word(uint32_t address, uint32_t *value) const
	{
		for (const Elf32_Shdr &sh : sections_) {
			// Debug sections are PROGBITS too but usually have address 0, so without the SHF_ALLOC
			// test a low address could be read from one of them. A NOBITS section such as .bss has
			// no bytes in the file to read.
			if (sh.sh_type != SHT_PROGBITS || !(sh.sh_flags & SHF_ALLOC))
				continue;
			// The whole word must lie inside one section: with sh_addr 0x100 and sh_size 8,
			// address 0x104 is accepted and 0x105 is not.
			if (address >= sh.sh_addr && address + 4 <= sh.sh_addr + sh.sh_size) {
				std::memcpy(value, bytes_.data() + sh.sh_offset + (address - sh.sh_addr), 4);
				return true;
			}
		}
		return false;
	}

private:
	bool valid_ = false;
	std::vector<unsigned char> bytes_;
	std::vector<Elf32_Shdr> sections_;
	std::map<std::string, Elf32_Sym> symbols_;
	std::map<uint32_t, std::string> functions_;
};

constexpr uint32_t kReturn = 0xe1a0f00e;  // mov pc, lr

// A slot is one position-independent instruction: "return", or a branch
// (always) to the routine it names. Anything else decodes as "?<word>".
std::string decode_slot(const ElfImage &elf, uint32_t address, uint32_t insn)
{
	if (insn == kReturn)
		return "return";
	// The top byte 0xea is the condition "always" plus a branch without link. A conditional branch
	// or a bl has another top byte and falls through to the "?" form.
	if ((insn & 0xff000000) == 0xea000000) {
		// Shifting left by 8 puts the sign bit of the 24-bit field into bit 31; the signed shift
		// right by 6 then leaves the field sign-extended and multiplied by 4. For 0xeafffffe this
		// gives 0xfffffe00, then -8.
		int32_t offset = int32_t(insn << 8) >> 6;
		// An ARM instruction reads the pc as its own address plus 8, so the offset -8 is a branch
		// to itself. The sum is unsigned and wraps, which makes backward branches come out right.
		std::string name = elf.function_at(address + 8 + offset);
		if (!name.empty())
			return name;
	}
	// A branch to an address where no function starts also ends here, so a wrong target shows up
	// as its raw word.
	char text[16];
	std::snprintf(text, sizeof text, "?%08x", insn);
	return text;
}

// One table row: the two ID words as stored, and the three slots as decode_slot names them.
struct Row {
	uint32_t id_value;
	uint32_t id_mask;
	std::string enable, disable, flush;
};

// The table is decoded once for the suite into static members, which the tests then only read.
class ProcessorCacheTable : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		const char *path = std::getenv("TOVAK_IMAGE_ELF");
		ASSERT_NE(path, nullptr) << "TOVAK_IMAGE_ELF names the linked image";
		elf_ = new ElfImage(path);
		ASSERT_TRUE(elf_->valid()) << path << ": not a readable 32-bit ARM ELF file";
		const Elf32_Sym *table = elf_->symbol("processor_cache_table");
		ASSERT_NE(table, nullptr);
		base_ = table->st_value;
		rows_ = new std::vector<Row>;
		for (unsigned i = 0; i < CACHE_TABLE_ROWS; i++) {
			uint32_t at = base_ + i * CACHE_ROW_SIZE;
			// The words are taken by position but the slot addresses come from the cache.h
			// offsets. The two agree only while the slots sit at bytes 8, 12 and 16 of a row.
			uint32_t w[5];
			for (unsigned k = 0; k < 5; k++)
				ASSERT_TRUE(elf_->word(at + 4 * k, &w[k]));
			// Each slot is decoded with its own address, since the branch in it is relative to
			// where it stands.
			rows_->push_back({w[0], w[1],
					  decode_slot(*elf_, at + CACHE_ROW_ENABLE_SLOT, w[2]),
					  decode_slot(*elf_, at + CACHE_ROW_DISABLE_SLOT, w[3]),
					  decode_slot(*elf_, at + CACHE_ROW_FLUSH_SLOT, w[4])});
		}
	}

	static void TearDownTestSuite()
	{
		delete rows_;
		delete elf_;
	}

	void SetUp() override
	{
		// A fatal assertion in SetUpTestSuite merely leaves that function, so rows_ can be null or
		// too short here. Failing now keeps the test bodies from using it.
		ASSERT_NE(rows_, nullptr);
		ASSERT_EQ(rows_->size(), size_t(CACHE_TABLE_ROWS));
	}

	// The first row that matches, as run_processor_cache_op finds it;
	// CACHE_TABLE_ROWS when none does.
	static unsigned row_for(uint32_t midr)
	{
		// The XOR sets the bits in which the two IDs differ and the mask keeps those that count,
		// so 0 is a match. The first match wins, which makes the order of rows part of the table's
		// meaning.
		for (unsigned i = 0; i < rows_->size(); i++)
			if (((midr ^ (*rows_)[i].id_value) & (*rows_)[i].id_mask) == 0)
				return i;
		return CACHE_TABLE_ROWS;
	}

	static ElfImage *elf_;
	static uint32_t base_;
	static std::vector<Row> *rows_;
};

ElfImage *ProcessorCacheTable::elf_;
uint32_t ProcessorCacheTable::base_;
std::vector<Row> *ProcessorCacheTable::rows_;

// The table lies right behind the dispatcher, holds exactly its rows, and
// every slot runs a routine of its own column or returns.
TEST_F(ProcessorCacheTable, LayoutAndSlots)
{
	const Elf32_Sym *table = elf_->symbol("processor_cache_table");
	const Elf32_Sym *dispatch = elf_->symbol("run_processor_cache_op");
	ASSERT_NE(dispatch, nullptr);
	EXPECT_EQ(table->st_size, uint32_t(CACHE_TABLE_ROWS * CACHE_ROW_SIZE));
	// Equality also rules out padding between the end of the dispatcher and the first row.
	EXPECT_EQ(dispatch->st_value + dispatch->st_size, base_)
	    << "processor_cache_table must follow run_processor_cache_op";

	for (unsigned i = 0; i < rows_->size(); i++) {
		const Row &r = (*rows_)[i];
		SCOPED_TRACE("row " + std::to_string(i));
		const std::pair<const std::string *, const char *> slots[] = {
		    {&r.enable, "enable_caches_"}, {&r.disable, "disable_caches_"}, {&r.flush, "flush_caches_"}};
		for (const auto &s : slots) {
			if (*s.first != "return") {
				// rfind with position 0 can match only at the start of the string, so this is a
				// prefix test. An undecoded "?" slot fails it too.
				EXPECT_EQ(s.first->rfind(s.second, 0), 0u) << *s.first;
			}
		}
		EXPECT_EQ(r.id_value & ~r.id_mask, 0u) << "id_value bits outside id_mask never match";
	}
	const Row &last = rows_->back();
	// With mask 0 the test in row_for gives 0 for any MIDR, so a search cannot run off the end of
	// the table.
	EXPECT_EQ(last.id_mask, 0u) << "the last row must match every processor";
}

// One processor ID with the row it must select and the decoded text expected in that row's slots.
struct MidrCase {
	uint32_t midr;
	const char *processor;
	unsigned row;
	const char *enable;
	const char *disable;
	const char *flush;
};

constexpr const char *ret = "return";
constexpr const char *en_v4 = "enable_caches_armv4_mmu";
constexpr const char *dis_v4 = "disable_caches_armv4_mmu";

TEST_F(ProcessorCacheTable, RowAndRoutinesForProcessor)
{
	// The cases reach each of rows 0 to 18 at least once. In a MIDR, bits 31:24 are the
	// implementer, 23:20 the variant, 19:16 the architecture, 15:4 the part and 3:0 the revision:
	// 0x412fc0f1 is implementer 0x41, variant 2, architecture 0xf, part 0xc0f, revision 1. Several
	// IDs could suit more than one row and so pin the row order.
	const MidrCase cases[] = {
	    {0x41560600, "ARM6 (MIDR bits 15:12 = 0)", 0, ret, ret, ret},
	    {0x41007100, "ARM7, older ID format", 1, ret, ret, ret},
	    {0x41807203, "ARM720T: no flush routine", 2, en_v4, dis_v4, ret},
	    {0x41807400, "ARM740T", 3, "enable_caches_arm74x_mpu", "disable_caches_arm74x_mpu",
	     "flush_caches_arm74x"},
	    {0x41029400, "ARM940T", 4, "enable_caches_arm94x_mpu", "disable_caches_arm94x_mpu",
	     "flush_caches_arm94x_mpu"},
	    {0x41059461, "ARM946E-S: row 4 before architecture 5", 4, "enable_caches_arm94x_mpu",
	     "disable_caches_arm94x_mpu", "flush_caches_arm94x_mpu"},
	    {0x41069265, "ARM926EJ-S: row 5 before architecture 6", 5, en_v4, dis_v4,
	     "flush_caches_armv5tej"},
	    {0x41807100, "ARM7TDMI, newer ID format", 6, ret, ret, ret},
	    {0x4401a102, "SA-110", 7, en_v4, dis_v4, "flush_caches_armv4_wb"},
	    {0x4401a11b, "SA-1100 with the SA-110 ID", 7, en_v4, dis_v4, "flush_caches_armv4_wb"},
	    {0x6901b119, "SA-1110", 8, en_v4, dis_v4, "flush_caches_armv4_wb"},
	    {0x56056930, "Marvell, architecture 5, part 0x693", 9, en_v4, dis_v4,
	     "flush_caches_armv4_wb"},
	    {0x56158131, "Marvell, variant 1, part 0x813", 10, en_v4, dis_v4, "flush_caches_armv5tej"},
	    {0x56251311, "Marvell, variant 2, architecture 5", 11, en_v4, dis_v4,
	     "flush_caches_armv5tej"},
	    {0x66015261, "FA526", 12, "enable_caches_fa526", dis_v4, "flush_caches_fa526"},
	    {0x66015260, "Faraday part 0x526 with revision bit 0 clear", 18, ret, ret, ret},
	    {0x54029252, "TI925T (ARMv4T)", 13, en_v4, dis_v4, "flush_caches_armv4_wb"},
	    {0x69052d00, "PXA255", 14, en_v4, dis_v4, "flush_caches_armv4_wb"},
	    {0x69054117, "PXA270", 14, en_v4, dis_v4, "flush_caches_armv4_wb"},
	    {0x4106a262, "ARM1026EJ-S (ARMv5TEJ)", 15, en_v4, dis_v4, "flush_caches_armv5tej"},
	    {0x4107b362, "ARM1136 r0", 16, "enable_caches_armv6", dis_v4, "flush_caches_armv6"},
	    {0x4117b363, "ARM1136 r1", 16, "enable_caches_armv6", dis_v4, "flush_caches_armv6"},
	    {0x410fb022, "ARM11MPCore: CPUID scheme", 17, "enable_caches_armv7", "disable_caches_armv7",
	     "flush_caches_armv7"},
	    {0x410fb767, "ARM1176: CPUID scheme", 17, "enable_caches_armv7", "disable_caches_armv7",
	     "flush_caches_armv7"},
	    {0x412fc0f1, "Cortex-A15", 17, "enable_caches_armv7", "disable_caches_armv7",
	     "flush_caches_armv7"},
	    {0x411fc153, "Cortex-R5", 17, "enable_caches_armv7", "disable_caches_armv7",
	     "flush_caches_armv7"},
	    {0x12034567, "unknown implementer, architecture 3", 18, ret, ret, ret},
	    {0x4e04a000, "unknown implementer, architecture 4", 18, ret, ret, ret},
	};
	for (const MidrCase &c : cases) {
		char midr[16];
		std::snprintf(midr, sizeof midr, "%08x", c.midr);
		SCOPED_TRACE(std::string(c.processor) + ", MIDR " + midr);
		unsigned row = row_for(c.midr);
		// Fatal, because row_for returns CACHE_TABLE_ROWS when nothing matches and that is no
		// valid index for the next line.
		ASSERT_EQ(row, c.row);
		const Row &r = (*rows_)[row];
		EXPECT_EQ(r.enable, c.enable);
		EXPECT_EQ(r.disable, c.disable);
		EXPECT_EQ(r.flush, c.flush);
	}
}

}  // namespace

// The boot heap: a table of allocation sequences and what each step gives.

#include <gtest/gtest.h>

#include "boot_decompress.h"

namespace {

struct Step {
	enum Kind { kAlloc, kFree } kind;
	int32_t size;       // for kAlloc
	intptr_t expect;    // for kAlloc: the block's offset from heap start, or -1 for NULL
	uintptr_t next;     // boot_heap_next after the step, as an offset from heap start
	int32_t live;       // boot_heap_live_blocks after the step
};

struct Case {
	const char *name;
	uintptr_t start;
	uintptr_t end;   // 0: no bound
	std::vector<Step> steps;
};

void reset(uintptr_t start, uintptr_t end)
{
	boot_heap_start = start;
	boot_heap_end = end;
	boot_heap_next = 0;
	boot_heap_live_blocks = 0;
}

}  // namespace

TEST(BootHeap, Sequences)
{
	constexpr uintptr_t B = 0x40a36618;  // the stack top of an image: 8-aligned
	const Case cases[] = {
		{"first request at start rounded up to 8", B + 4, B + 4 + 0x10000,
		 {{Step::kAlloc, 16, 4, 20, 1}}},
		{"zero-byte request counts as live", B, B + 0x100,
		 {{Step::kAlloc, 0, 0, 0, 1}, {Step::kAlloc, 8, 0, 8, 2}}},
		{"blocks are 8-aligned", B, B + 0x100,
		 {{Step::kAlloc, 3, 0, 3, 1}, {Step::kAlloc, 5, 8, 13, 2}, {Step::kAlloc, 1, 16, 17, 3}}},
		{"negative size changes nothing", B, B + 0x100,
		 {{Step::kAlloc, 8, 0, 8, 1}, {Step::kAlloc, -1, -1, 8, 1}, {Step::kAlloc, INT32_MIN, -1, 8, 1}}},
		{"exact fit is refused and blocks the heap", B, B + 0x100,
		 {{Step::kAlloc, 0x100, -1, 0x100, 0}, {Step::kAlloc, 8, -1, 0x108, 0}}},
		{"one byte short of the end fits", B, B + 0x100,
		 {{Step::kAlloc, 0xff, 0, 0xff, 1}}},
		{"refused request keeps next advanced until emptied", B, B + 0x100,
		 {{Step::kAlloc, 0x80, 0, 0x80, 1}, {Step::kAlloc, 0x80, -1, 0x100, 1},
		  {Step::kAlloc, 8, -1, 0x108, 1}, {Step::kFree, 0, 0, 0, 0},
		  {Step::kAlloc, 8, 0, 8, 1}}},
		{"last release empties the heap", B, B + 0x1000,
		 {{Step::kAlloc, 100, 0, 100, 1}, {Step::kAlloc, 100, 104, 204, 2},
		  {Step::kFree, 0, 0, 204, 1}, {Step::kFree, 0, 0, 0, 0}}},
		{"over-release goes below zero, no reset until back at zero", B, B + 0x1000,
		 {{Step::kAlloc, 16, 0, 16, 1}, {Step::kFree, 0, 0, 0, 0}, {Step::kFree, 0, 0, 0, -1},
		  {Step::kAlloc, 8, 0, 8, 0}, {Step::kAlloc, 8, 8, 16, 1},
		  {Step::kFree, 0, 0, 0, 0}}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		reset(c.start, c.end);
		for (size_t i = 0; i < c.steps.size(); ++i) {
			const Step &s = c.steps[i];
			SCOPED_TRACE(testing::Message() << "step " << i);
			if (s.kind == Step::kAlloc) {
				void *p = boot_heap_alloc(s.size);
				if (s.expect < 0) {
					EXPECT_EQ(p, nullptr);
				} else {
					EXPECT_EQ(reinterpret_cast<uintptr_t>(p), c.start + uintptr_t(s.expect));
				}
			} else {
				boot_heap_free(nullptr);
			}
			EXPECT_EQ(boot_heap_next - c.start, s.next);
			EXPECT_EQ(boot_heap_live_blocks, s.live);
		}
	}
}

TEST(BootHeap, NoUpperBound)
{
	// An end of 0 means no bound: even a block up to the top of memory fits.
	reset(0xfff00000, 0);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(boot_heap_alloc(0xff000)), 0xfff00000u);
	EXPECT_EQ(boot_heap_next, 0xfffff000u);
	EXPECT_NE(boot_heap_alloc(0xff8), nullptr);
	EXPECT_EQ(boot_heap_next, 0xfffffff8u);
}

TEST(BootHeap, RequestsThatWouldWrapAreRefused)
{
	struct {
		const char *name;
		uintptr_t start, end;
		int32_t first;   // a request made before the one that wraps (0: none)
		int32_t size;
	} cases[] = {
		{"end passes 2^32 without bound", 0xfffff000, 0, 0, 0x2000},
		{"end passes 2^32 with a bound", 0xfffff000, 0xfffffff0, 0, 0x1000},
		{"end would wrap to below the bound", 0xf0000000, 0x10000000, 0, INT32_MAX},
		{"rounding the base passes 2^32", 0xfffffff0, 0, 9, 1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset(c.start, c.end);
		if (c.first) {
			ASSERT_NE(boot_heap_alloc(c.first), nullptr);
		}
		int32_t live = boot_heap_live_blocks;
		EXPECT_EQ(boot_heap_alloc(c.size), nullptr);
		EXPECT_EQ(boot_heap_live_blocks, live);
		// Like any refusal, it blocks the heap until it is emptied.
		EXPECT_EQ(boot_heap_alloc(0), nullptr);
	}
}

// The "video" value: which items set which fields of graphics_option, and
// which leave it as it was.

#include <gtest/gtest.h>

#include "uefi/video_option.h"

// Compared and printed whole, so a stray write to any field shows.
static bool operator==(const graphics_option_record &a, const graphics_option_record &b)
{
	return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
	       a.pixel_format == b.pixel_format && a.depth == b.depth;
}

static std::ostream &operator<<(std::ostream &os, const graphics_option_record &g)
{
	return os << "{kind " << g.kind << ", " << g.mode_or_width << ", " << g.height << ", "
		  << g.pixel_format << ", " << unsigned(g.depth) << "}";
}

namespace {

// A request that no item of the cases below produces, so that an item
// that must leave graphics_option alone shows when it writes anything.
const graphics_option_record untouched = {7, 0x11111111, 0x22222222, 0x33333333, 0x44};

graphics_option_record with(uint32_t kind, uint32_t mode_or_width)
{
	graphics_option_record g = untouched;
	g.kind = kind;
	g.mode_or_width = mode_or_width;
	return g;
}

graphics_option_record kind_only(uint32_t kind)
{
	graphics_option_record g = untouched;
	g.kind = kind;
	return g;
}

graphics_option_record resolution(uint32_t w, uint32_t h, int32_t format, uint8_t depth)
{
	return {GRAPHICS_OPTION_RESOLUTION, w, h, format, depth};
}

}  // namespace

TEST(VideoOption, Items)
{
	const int32_t any = GRAPHICS_PIXEL_FORMAT_ANY;
	const struct {
		const char *text;
		graphics_option_record expect;
	} cases[] = {
		{"mode=", with(GRAPHICS_OPTION_MODE, 0)},
		{"mode=7", with(GRAPHICS_OPTION_MODE, 7)},
		{"mode=0x10", with(GRAPHICS_OPTION_MODE, 16)},
		{"mode=010", with(GRAPHICS_OPTION_MODE, 8)},
		{"mode=0x", untouched},                       // reads 0, then "x" does not end the item
		{"mode=2x", untouched},
		{"mode=4294967298", with(GRAPHICS_OPTION_MODE, 2)},  // low 32 bits
		{"mode=2,auto", with(GRAPHICS_OPTION_AUTO, 2)},          // auto writes only the kind
		{"auto,mode=2", with(GRAPHICS_OPTION_MODE, 2)},
		{"list", kind_only(GRAPHICS_OPTION_LIST)},
		{"auto", kind_only(GRAPHICS_OPTION_AUTO)},
		{"1024x768", resolution(1024, 768, any, 0)},
		{"1024x768-rgb", resolution(1024, 768, 0, 0)},
		{"1024x768-bgr", resolution(1024, 768, 1, 0)},
		{"1024x768-16", resolution(1024, 768, any, 16)},
		{"1024x768-288", resolution(1024, 768, any, 32)},
		{"1024x768-256", resolution(1024, 768, any, 0)},
		{"0x0", resolution(0, 0, any, 0)},
		{"010x08", resolution(10, 8, any, 0)},        // base 10 throughout
		{"1024x768,list", {GRAPHICS_OPTION_LIST, 1024, 768, any, 0}},
		{"1024X768", untouched},
		{"1024x", untouched},
		{"1024x-5", untouched},
		{"1024x768-", untouched},
		{"1024x768-rgb32", untouched},
		{"1024x768-RGB", untouched},
		{"1024x768x", untouched},
		{"AUTO", untouched},
		{"autox", untouched},
		{"lists", untouched},
		{"Mode=2", untouched},
		{"", untouched},
		{",", untouched},
		{",,auto", kind_only(GRAPHICS_OPTION_AUTO)},  // empty items are skipped
		{"auto,", kind_only(GRAPHICS_OPTION_AUTO)},
		{"junk,mode=3,junk", with(GRAPHICS_OPTION_MODE, 3)},
		{"800x600,mode=5", {GRAPHICS_OPTION_MODE, 5, 600, any, 0}},  // mode leaves the rest
		{"mode=5,bad-1024x768", with(GRAPHICS_OPTION_MODE, 5)},
	};
	for (const auto &c : cases) {
		graphics_option = untouched;
		parse_video_option(c.text);
		EXPECT_EQ(graphics_option, c.expect) << '"' << c.text << '"';
	}
}

TEST(VideoOption, LaterCallsWin)
{
	graphics_option = untouched;
	parse_video_option("1024x768-bgr");
	parse_video_option("mode=3");
	EXPECT_EQ(graphics_option, (graphics_option_record{GRAPHICS_OPTION_MODE, 3, 768, 1, 0}));
	parse_video_option("nothing");
	EXPECT_EQ(graphics_option, (graphics_option_record{GRAPHICS_OPTION_MODE, 3, 768, 1, 0}));
}

TEST(VideoOption, StartsWith)
{
	EXPECT_EQ(starts_with("efifb:auto", "efifb:"), 1);
	EXPECT_EQ(starts_with("efifb:", "efifb:"), 1);
	EXPECT_EQ(starts_with("efifb", "efifb:"), 0);
	EXPECT_EQ(starts_with("EFIFB:", "efifb:"), 0);
	EXPECT_EQ(starts_with("anything", ""), 1);
}

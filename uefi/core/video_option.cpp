// The value of the "video" option: a list of items, each a mode number, a
// resolution with an optional format or depth, "auto" or "list". An item
// that matches nothing is skipped, silently; the last item that matches
// decides the request.

#include <string.h>

#include "uefi/char_class.h"
#include "uefi/number_syntax.h"
#include "uefi/video_option.h"

extern "C" {
// Lives in the image's initialised data with the other option variables.
__attribute__((section(".data.graphics_option"))) graphics_option_record graphics_option = {};
}

namespace {

bool item_ends(const char *p)
{
	return *p == ',' || *p == '\0';
}

// "mode=N": N in base 0 (no digits read as mode 0). On a match *p moves to
// the end of the item.
bool read_mode_item(const char **p)
{
	if (!starts_with(*p, "mode="))
		return false;
	const char *end;
	uint64_t mode = parse_unsigned_number(*p + 5, &end, 0);
	if (!item_ends(end))
		return false;
	graphics_option.kind = GRAPHICS_OPTION_MODE;
	graphics_option.mode_or_width = uint32_t(mode);
	*p = end;
	return true;
}

// "WxH" with an optional "-rgb", "-bgr" or "-depth", all in base 10. The
// request is written only once the whole item has been read.
bool read_resolution_item(const char **p)
{
	const char *q = *p;
	if (!char_is_digit(*q))
		return false;
	uint64_t width = parse_unsigned_number(q, &q, 10);
	if (q[0] != 'x' || !char_is_digit(q[1]))
		return false;
	uint64_t height = parse_unsigned_number(q + 1, &q, 10);

	int32_t pixel_format = GRAPHICS_PIXEL_FORMAT_ANY;
	uint64_t depth = 0;
	if (*q == '-') {
		q++;
		if (starts_with(q, "rgb")) {
			pixel_format = 0;
			q += 3;
		} else if (starts_with(q, "bgr")) {
			pixel_format = 1;
			q += 3;
		} else if (char_is_digit(*q)) {
			depth = parse_unsigned_number(q, &q, 10);
		} else {
			return false;
		}
	}
	if (!item_ends(q))
		return false;

	graphics_option.kind = GRAPHICS_OPTION_RESOLUTION;
	graphics_option.mode_or_width = uint32_t(width);
	graphics_option.height = uint32_t(height);
	graphics_option.pixel_format = pixel_format;
	graphics_option.depth = uint8_t(depth);
	*p = q;
	return true;
}

// An item that is exactly the keyword.
bool read_keyword_item(const char **p, const char *keyword, uint32_t kind)
{
	size_t n = strlen(keyword);
	if (!starts_with(*p, keyword) || !item_ends(*p + n))
		return false;
	graphics_option.kind = kind;
	*p += n;
	return true;
}

}  // namespace

extern "C" {

int starts_with(const char *text, const char *prefix)
{
	return strncmp(text, prefix, strlen(prefix)) == 0;
}

void parse_video_option(const char *text)
{
	const char *p = text;
	while (*p) {
		if (!read_mode_item(&p) && !read_resolution_item(&p) &&
		    !read_keyword_item(&p, "auto", GRAPHICS_OPTION_AUTO) &&
		    !read_keyword_item(&p, "list", GRAPHICS_OPTION_LIST)) {
			while (!item_ends(p))
				p++;
		}
		if (*p == ',')
			p++;
	}
}

}

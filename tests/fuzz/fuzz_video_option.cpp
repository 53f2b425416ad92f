// The "video" value reader on any text: it must stay inside the text and
// leave graphics_option a request the graphics set-up can act on.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "uefi/video_option.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// An exact-size copy, so the sanitizer sees any read past the NUL.
	char *text = static_cast<char *>(malloc(size + 1));
	memcpy(text, data, size);
	text[size] = '\0';

	graphics_option = graphics_option_record{};
	parse_video_option(text);

	const graphics_option_record &g = graphics_option;
	if (g.kind > GRAPHICS_OPTION_LIST)
		abort();
	if (g.kind == GRAPHICS_OPTION_RESOLUTION && g.pixel_format != GRAPHICS_PIXEL_FORMAT_ANY &&
	    g.pixel_format != 0 && g.pixel_format != 1)
		abort();
	// A format and a depth are never asked for together.
	if (g.kind == GRAPHICS_OPTION_RESOLUTION && g.pixel_format != GRAPHICS_PIXEL_FORMAT_ANY &&
	    g.depth != 0)
		abort();
	free(text);
	return 0;
}

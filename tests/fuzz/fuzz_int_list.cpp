// The integer-list reader on any text and capacity: it writes only the
// slots it was given and never reads past the text.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "uefi/number_syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	// The first byte is the capacity (0: counting mode), the rest the text.
	const int32_t nints = data[0] % 24;
	char *text = static_cast<char *>(malloc(size));
	memcpy(text, data + 1, size - 1);
	text[size - 1] = '\0';

	// Exactly nints slots (one in counting mode), so the sanitizer sees a
	// write past them.
	int32_t *ints = static_cast<int32_t *>(malloc(sizeof(int32_t) * (nints ? nints : 1)));
	const char *rest = parse_int_list(text, nints, ints);
	if (rest < text || rest > text + strlen(text))
		abort();

	const char *end;
	parse_size_suffixed(text, &end);
	if (end < text || end > text + strlen(text))
		abort();

	free(ints);
	free(text);
	return 0;
}

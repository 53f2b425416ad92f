// The payload's size word for the host tests (fake_payload.h).

#include "fake_payload.h"

// The declaration in the header gives it C linkage.
uint8_t decompressed_size_word[4] = {
	fake::kDefaultDecompressedSize & 0xff, (fake::kDefaultDecompressedSize >> 8) & 0xff,
	(fake::kDefaultDecompressedSize >> 16) & 0xff, fake::kDefaultDecompressedSize >> 24};

namespace fake {

void set_decompressed_size(uint32_t size)
{
	for (int i = 0; i < 4; ++i)
		decompressed_size_word[i] = static_cast<uint8_t>(size >> (8 * i));
}

}  // namespace fake

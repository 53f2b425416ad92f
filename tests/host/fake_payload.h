// The host tests' stand-in for the payload's size word, which the image
// places behind the compressed kernel (boot/payload.S). The stub reads the
// decompressed size of the kernel from it; a test sets it.

#ifndef TOVAK_TESTS_FAKE_PAYLOAD_H
#define TOVAK_TESTS_FAKE_PAYLOAD_H

#include <cstdint>

extern "C" uint8_t decompressed_size_word[4];

namespace fake {

// A kernel small enough for the 32 MiB region.
constexpr uint32_t kDefaultDecompressedSize = 0x00c00000;

// Stores size little-endian, as the image build writes it.
void set_decompressed_size(uint32_t size);

}  // namespace fake

#endif

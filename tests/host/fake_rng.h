// The RNG protocol fake for the host tests, and the check that seed bytes
// are wiped before their pool goes back to the firmware.

#ifndef TOVAK_TESTS_FAKE_RNG_H
#define TOVAK_TESTS_FAKE_RNG_H

#include <cstdint>
#include <string>
#include <vector>

#include "efi/rng.h"
#include "fake_firmware.h"

namespace fake {

// Hands out a counting byte sequence from first_byte on. Requests are
// logged as "Rng.GetRNG" with the algorithm ("raw", "default" or "other")
// in the detail, so fail() applies to them too.
struct Rng {
	EFI_RNG_PROTOCOL protocol;  // first: the This pointer is the fake
	bool raw_supported = true;  // else the raw algorithm gets EFI_UNSUPPORTED
	EFI_STATUS answer = EFI_SUCCESS;
	uint8_t first_byte = 0x80;
	std::vector<std::string> algorithms_asked;
	std::vector<uint8_t> handed_out;

	Rng();
};

// Watches every FreePool of a FakeFirmware: a pool of EfiACPIReclaimMemory
// (a new seed table) must be zero throughout; a previous table named with
// previous() must be zero after its size word, which must be as it was.
// Anything else is reported as misuse, which verify() shows.
class SeedWipeCheck {
public:
	explicit SeedWipeCheck(FakeFirmware &firmware);
	~SeedWipeCheck();
	void previous(const void *table);
	int checked() const { return checked_; }

private:
	void check(const void *pool, uint32_t size);

	FakeFirmware &fw_;
	const void *previous_ = nullptr;
	uint32_t previous_size_ = 0;
	int checked_ = 0;
};

}  // namespace fake

#endif

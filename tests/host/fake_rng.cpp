// The RNG protocol fake and the seed-wiping check (fake_rng.h).

#include "fake_rng.h"

#include <cstring>

namespace fake {

namespace {

EFI_STATUS get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm, UINTN length, UINT8 *value)
{
	// Works because protocol is the first member of Rng, so both share one address.
	Rng *fake = reinterpret_cast<Rng *>(self);
	const char *name = !algorithm ? "default" : *algorithm == EFI_RNG_ALGORITHM_RAW ? "raw" : "other";
	// Recorded ahead of enter(), so a request that fail() refuses still shows in algorithms_asked.
	fake->algorithms_asked.push_back(name);
	EFI_STATUS status;
	if (FakeFirmware::current()->enter("Rng.GetRNG", name, &status))
		return status;
	// A null algorithm asks for the default one and gets past this check even with raw_supported
	// false.
	if (algorithm && !(*algorithm == EFI_RNG_ALGORITHM_RAW && fake->raw_supported))
		return EFI_UNSUPPORTED;
	if (EFI_ERROR(fake->answer))
		return fake->answer;
	for (UINTN i = 0; i < length; ++i) {
		// Counting on from handed_out.size() carries the sequence across calls: from 0x80, a
		// 4-byte request gets 80 to 83 and the next one starts at 84. The cast wraps it after
		// 0xff.
		value[i] = static_cast<uint8_t>(fake->first_byte + fake->handed_out.size());
		fake->handed_out.push_back(value[i]);
	}
	return EFI_SUCCESS;
}

bool zero(const uint8_t *bytes, uint32_t size)
{
	for (uint32_t i = 0; i < size; ++i) {
		if (bytes[i])
			return false;
	}
	return true;
}

}  // namespace

Rng::Rng()
{
	std::memset(&protocol, 0, sizeof(protocol));
	protocol.GetRNG = get_rng;
}

SeedWipeCheck::SeedWipeCheck(FakeFirmware &firmware) : fw_(firmware)
{
	fw_.free_pool_hook = [this](const void *pool, uint32_t size) { check(pool, size); };
}

SeedWipeCheck::~SeedWipeCheck()
{
	// The hook captures this object, so it must not outlive it.
	fw_.free_pool_hook = nullptr;
}

void SeedWipeCheck::previous(const void *table)
{
	previous_ = table;
	// Saved now so that check() can compare the size word at the time of the free; table needs
	// four readable bytes.
	std::memcpy(&previous_size_, table, sizeof(previous_size_));
}

void SeedWipeCheck::check(const void *pool, uint32_t size)
{
	const uint8_t *bytes = static_cast<const uint8_t *>(pool);
	++checked_;
	if (pool == previous_) {
		uint32_t seed_size;
		std::memcpy(&seed_size, bytes, sizeof(seed_size));
		if (seed_size != previous_size_)
			fw_.misuse("the previous seed table's size word changed before it was freed");
		// Uses the saved size, so a changed size word cannot move the range that is checked.
		if (!zero(bytes + 4, previous_size_))
			fw_.misuse("the previous seed table was freed with its seed bytes in it");
	} else if (fw_.pool_type(pool) == EfiACPIReclaimMemory) {
		if (!zero(bytes, size))
			fw_.misuse("a seed table pool was freed without being zeroed first");
	} else {
		fw_.misuse("FreePool of a pool that holds no seed");
	}
}

}  // namespace fake

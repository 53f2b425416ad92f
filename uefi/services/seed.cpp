// The entropy seed table: random bytes for the kernel's entropy pool, from
// the firmware's RNG, from the "RandomSeed" variable (deleted once read, so
// that no seed serves two boots) and from a table that an earlier boot
// stage installed. Seed bytes are secret: every pool that held them is
// zeroed before it is given back.

#include "uefi/seed.h"

#include <string.h>

#include "efi/rng.h"
#include "efi/runtime_services.h"
#include "efi/tovak_tables.h"
#include "uefi/console.h"
#include "uefi/firmware.h"
#include "uefi/memory_services.h"

namespace {

constexpr uint32_t seed_head_bytes = offsetof(entropy_seed_table, seed_bytes);

const CHAR16 random_seed_variable[] = u"RandomSeed";

uint32_t saturating_add(uint32_t a, uint32_t b)
{
	uint32_t sum = a + b;
	return sum < a ? UINT32_MAX : sum;
}

// The warnings of a seed that could not be installed; an earlier stage's
// table then stays the kernel's only seed. The second message has no line
// end of its own.
enum seed_loss { seed_not_allocated, seed_not_obtained };

void warn_seed_lost(seed_loss loss, const entropy_seed_table *previous)
{
	if (loss == seed_not_allocated)
		log_printf(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
	else
		log_printf(LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
	if (previous)
		log_printf(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

void wipe_and_free(entropy_seed_table *seed, uint32_t bytes)
{
	memset(seed, 0, bytes);
	system_table->BootServices->FreePool(seed);
}

}  // namespace

extern "C" EFI_STATUS rng_get_bytes(uint32_t size, uint8_t *buffer)
{
	EFI_RNG_PROTOCOL *rng = nullptr;
	EFI_STATUS status = system_table->BootServices->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr,
								       reinterpret_cast<VOID **>(&rng));
	if (EFI_ERROR(status))
		return status;
	return rng->GetRNG(rng, nullptr, size, buffer);
}

extern "C" EFI_STATUS install_entropy_seed_table(void)
{
	EFI_BOOT_SERVICES *bs = system_table->BootServices;
	EFI_RUNTIME_SERVICES *rt = system_table->RuntimeServices;

	EFI_RNG_PROTOCOL *rng = nullptr;
	const EFI_STATUS locate_status =
		bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&rng));
	if (EFI_ERROR(locate_status))
		rng = nullptr;

	// The probe's status says nothing that the size does not: 0 when
	// there is no such variable.
	UINTN var_size = 0;
	rt->GetVariable(random_seed_variable, &TOVAK_EFI_ENTROPY_SEED_TABLE_GUID, nullptr, &var_size,
			nullptr);
	if (!rng && var_size == 0)
		return locate_status;

	entropy_seed_table *previous = static_cast<entropy_seed_table *>(
		find_configuration_table(TOVAK_EFI_ENTROPY_SEED_TABLE_GUID));
	const uint32_t previous_size =
		previous && previous->seed_size <= ENTROPY_SEED_MERGE_LIMIT ? previous->seed_size : 0;

	uint32_t total = seed_head_bytes;
	if (rng)
		total = saturating_add(total, ENTROPY_SEED_RNG_BYTES);
	total = saturating_add(total, var_size);
	total = saturating_add(total, previous_size);

	entropy_seed_table *seed;
	EFI_STATUS status = bs->AllocatePool(EfiACPIReclaimMemory, total, reinterpret_cast<VOID **>(&seed));
	if (EFI_ERROR(status)) {
		warn_seed_lost(seed_not_allocated, previous);
		return status;
	}

	// What is returned when nothing is obtained: the last failure.
	EFI_STATUS failure = rng ? EFI_NOT_FOUND : locate_status;
	uint32_t got = 0;
	if (rng) {
		status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, ENTROPY_SEED_RNG_BYTES, seed->seed_bytes);
		if (status == EFI_UNSUPPORTED)
			status = rng->GetRNG(rng, nullptr, ENTROPY_SEED_RNG_BYTES, seed->seed_bytes);
		if (EFI_ERROR(status))
			failure = status;
		else
			got = ENTROPY_SEED_RNG_BYTES;
	}

	if (var_size != 0) {
		UINTN read_size = var_size;
		status = rt->GetVariable(random_seed_variable, &TOVAK_EFI_ENTROPY_SEED_TABLE_GUID, nullptr,
					 &read_size, seed->seed_bytes + got);
		if (!EFI_ERROR(status))
			status = rt->SetVariable(random_seed_variable, &TOVAK_EFI_ENTROPY_SEED_TABLE_GUID, 0, 0,
						 nullptr);
		// A variable that stays could seed the next boot too: it counts
		// only once it is gone.
		if (EFI_ERROR(status)) {
			memset(seed->seed_bytes + got, 0, var_size);
			failure = status;
		} else {
			got += read_size;
		}
	}

	if (got == 0) {
		wipe_and_free(seed, total);
		warn_seed_lost(seed_not_obtained, previous);
		return failure;
	}

	if (previous_size != 0) {
		memcpy(seed->seed_bytes + got, previous->seed_bytes, previous_size);
		got += previous_size;
	}

	seed->seed_size = got;
	status = bs->InstallConfigurationTable(&TOVAK_EFI_ENTROPY_SEED_TABLE_GUID, seed);
	if (EFI_ERROR(status)) {
		wipe_and_free(seed, total);
		warn_seed_lost(seed_not_obtained, previous);
		return status;
	}

	// The merged table's bytes now live on in the new one only. Its size
	// word stays as it was.
	if (previous_size != 0) {
		memset(previous->seed_bytes, 0, previous_size);
		bs->FreePool(previous);
	}
	return EFI_SUCCESS;
}

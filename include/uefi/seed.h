/* Random bytes for the kernel's entropy pool, as a configuration table. */
#ifndef TOVAK_UEFI_SEED_H
#define TOVAK_UEFI_SEED_H

#include <stddef.h>
#include <stdint.h>

#include "efi/types.h"

/* Bytes asked of the firmware's RNG for every boot. */
constexpr uint32_t ENTROPY_SEED_RNG_BYTES = 32;
/* A table left by an earlier boot stage is merged only up to this size. */
constexpr uint32_t ENTROPY_SEED_MERGE_LIMIT = 512;

extern "C" {

/*
 * The record installed under TOVAK_EFI_ENTROPY_SEED_TABLE_GUID (read by
 * the kernel, so its layout is fixed): seed_size valid bytes follow the
 * size word. Its pool may be longer than 4 + seed_size.
 */
struct entropy_seed_table {
	uint32_t seed_size;
	uint8_t seed_bytes[];
};
static_assert(offsetof(entropy_seed_table, seed_bytes) == 4, "entropy_seed_table layout");

/*
 * Gathers the RNG's bytes, the "RandomSeed" variable (deleted once read)
 * and a table that an earlier stage installed into a new table. EFI_SUCCESS
 * when the table was installed; no failure stops the boot.
 */
EFI_STATUS install_entropy_seed_table(void);

/* size bytes of the RNG's default algorithm into buffer. */
EFI_STATUS rng_get_bytes(uint32_t size, uint8_t *buffer);

}

#endif

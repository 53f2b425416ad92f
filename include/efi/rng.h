/* The random number generator protocol (UEFI standard, "EFI RNG Protocol"). */
#ifndef TOVAK_EFI_RNG_H
#define TOVAK_EFI_RNG_H

#include "efi/types.h"

constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
	0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};

typedef EFI_GUID EFI_RNG_ALGORITHM;

/* Raw entropy, without conditioning. */
constexpr EFI_RNG_ALGORITHM EFI_RNG_ALGORITHM_RAW = {
	0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

struct EFI_RNG_PROTOCOL {
	EFI_STATUS (*GetInfo)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
			      EFI_RNG_ALGORITHM *RNGAlgorithmList);
	/* A NULL algorithm asks for the firmware's default one. */
	EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm,
			     UINTN RNGValueLength, UINT8 *RNGValue);
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8, "RNG protocol layout");

#endif

/*
 * GUIDs of the configuration tables that the UEFI stub installs for the
 * Tovak kernel. The GUID of the initial RAM disk's table also names the
 * vendor media node of the device path on which a LoadFile2 provider
 * offers the disk, and the GUID of the entropy seed table is the vendor
 * GUID of the "RandomSeed" variable.
 */
#ifndef TOVAK_EFI_TOVAK_TABLES_H
#define TOVAK_EFI_TOVAK_TABLES_H

#include "efi/types.h"

/* memreserve_entry: u32, u32, u64, all 0. */
constexpr EFI_GUID TOVAK_EFI_MEMORY_RESERVATION_TABLE_GUID = {
	0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
/* boot_memory_map. */
constexpr EFI_GUID TOVAK_EFI_BOOT_MEMORY_MAP_TABLE_GUID = {
	0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
/* boot_cpu_state. */
constexpr EFI_GUID TOVAK_EFI_BOOT_CPU_STATE_TABLE_GUID = {
	0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
/* initrd_location_table, and the vendor node of initrd_media_device_path. */
constexpr EFI_GUID TOVAK_EFI_INITRD_MEDIA_GUID = {
	0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
/* framebuffer_info. */
constexpr EFI_GUID TOVAK_EFI_FRAMEBUFFER_INFO_TABLE_GUID = {
	0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
/* entropy_seed_table, and the vendor GUID of "RandomSeed". */
constexpr EFI_GUID TOVAK_EFI_ENTROPY_SEED_TABLE_GUID = {
	0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
/* measurement_log_table. */
constexpr EFI_GUID TOVAK_EFI_MEASUREMENT_LOG_TABLE_GUID = {
	0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

/* The vendor GUID of the shim's variables ("MokSBStateRT"). */
constexpr EFI_GUID MOK_VARIABLE_VENDOR_GUID = {
	0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

#endif

/*
 * Base types of the UEFI binding for 32-bit ARM, written from the UEFI
 * standard: data types, status codes, GUIDs, table headers, memory
 * types and the memory descriptor.
 *
 * The layouts are those of the AArch32 binding: 4-byte pointers and UINTN,
 * 64-bit fields on 8-byte boundaries. Every 64-bit member carries an explicit
 * alignas(8), so the host tests (i386, where a 64-bit integer aligns to 4
 * inside a struct) see the same offsets as the image, and the static_asserts
 * below hold on both. Enumerations have a fixed 32-bit underlying type: the
 * cross compiler packs plain enums into the smallest integer type.
 *
 * Functions in the firmware's tables follow the ARM procedure call standard,
 * which is also the compilers' default on both targets, so no calling
 * convention attribute is needed. 64-bit parameters are typed as 64-bit so
 * that the compiler places them in an even register pair or on the stack.
 */
#ifndef TOVAK_EFI_TYPES_H
#define TOVAK_EFI_TYPES_H

#include <stddef.h>
#include <stdint.h>

typedef uint8_t UINT8;
typedef int8_t INT8;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint64_t UINT64;
typedef int64_t INT64;
typedef uint32_t UINTN;
typedef int32_t INTN;
typedef uint8_t BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

static_assert(sizeof(void *) == 4, "the UEFI binding is 32-bit");
static_assert(sizeof(UINTN) == 4 && sizeof(EFI_HANDLE) == 4, "UINTN and handles are 4 bytes");
static_assert(sizeof(CHAR16) == 2, "CHAR16 is a UTF-16 code unit");

/* Status codes: errors have the top bit of UINTN set. */
constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;

constexpr bool EFI_ERROR(EFI_STATUS status)
{
	return (status & EFI_ERROR_BIT) != 0;
}

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
constexpr EFI_STATUS EFI_VOLUME_FULL = EFI_ERROR_BIT | 11;
constexpr EFI_STATUS EFI_NO_MEDIA = EFI_ERROR_BIT | 12;
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFI_ERROR_BIT | 13;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_NO_RESPONSE = EFI_ERROR_BIT | 16;
constexpr EFI_STATUS EFI_NO_MAPPING = EFI_ERROR_BIT | 17;
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr EFI_STATUS EFI_NOT_STARTED = EFI_ERROR_BIT | 19;
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_BIT | 21;
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;
constexpr EFI_STATUS EFI_CRC_ERROR = EFI_ERROR_BIT | 27;
constexpr EFI_STATUS EFI_END_OF_MEDIA = EFI_ERROR_BIT | 28;
constexpr EFI_STATUS EFI_END_OF_FILE = EFI_ERROR_BIT | 31;

/* A GUID in its EFI byte order: Data1-Data3 little-endian, Data4 as bytes. */
struct EFI_GUID {
	UINT32 Data1;
	UINT16 Data2;
	UINT16 Data3;
	UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4, "EFI_GUID layout");

constexpr bool operator==(const EFI_GUID &a, const EFI_GUID &b)
{
	if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
		return false;
	for (int i = 0; i < 8; ++i) {
		if (a.Data4[i] != b.Data4[i])
			return false;
	}
	return true;
}

constexpr bool operator!=(const EFI_GUID &a, const EFI_GUID &b)
{
	return !(a == b);
}

/* The head of the system table and of the service tables. */
struct EFI_TABLE_HEADER {
	alignas(8) UINT64 Signature;
	UINT32 Revision;
	UINT32 HeaderSize;
	UINT32 CRC32;
	UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER layout");
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8, "EFI_TABLE_HEADER layout");

enum EFI_MEMORY_TYPE : UINT32 {
	EfiReservedMemoryType = 0,
	EfiLoaderCode = 1,
	EfiLoaderData = 2,
	EfiBootServicesCode = 3,
	EfiBootServicesData = 4,
	EfiRuntimeServicesCode = 5,
	EfiRuntimeServicesData = 6,
	EfiConventionalMemory = 7,
	EfiUnusableMemory = 8,
	EfiACPIReclaimMemory = 9,
	EfiACPIMemoryNVS = 10,
	EfiMemoryMappedIO = 11,
	EfiMemoryMappedIOPortSpace = 12,
	EfiPalCode = 13,
	EfiPersistentMemory = 14,
	EfiUnacceptedMemoryType = 15,
	EfiMaxMemoryType = 16,
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "enums are 32-bit");

enum EFI_ALLOCATE_TYPE : UINT32 {
	AllocateAnyPages = 0,
	AllocateMaxAddress = 1,
	AllocateAddress = 2,
	MaxAllocateType = 3,
};

/* Memory attributes of a descriptor (and of the memory attribute protocol). */
constexpr UINT64 EFI_MEMORY_UC = 0x1;
constexpr UINT64 EFI_MEMORY_WC = 0x2;
constexpr UINT64 EFI_MEMORY_WT = 0x4;
constexpr UINT64 EFI_MEMORY_WB = 0x8;
constexpr UINT64 EFI_MEMORY_UCE = 0x10;
constexpr UINT64 EFI_MEMORY_WP = 0x1000;
constexpr UINT64 EFI_MEMORY_RP = 0x2000;
constexpr UINT64 EFI_MEMORY_XP = 0x4000;
constexpr UINT64 EFI_MEMORY_NV = 0x8000;
constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr UINT64 EFI_MEMORY_RO = 0x20000;
constexpr UINT64 EFI_MEMORY_SP = 0x40000;
constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x80000;
constexpr UINT64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
constexpr UINT32 EFI_PAGE_SIZE = 4096;
constexpr UINT32 EFI_PAGE_SHIFT = 12;

/*
 * One entry of the memory map. The firmware's DescriptorSize is the stride
 * of the map and may be larger than this structure.
 */
struct EFI_MEMORY_DESCRIPTOR {
	UINT32 Type;
	alignas(8) EFI_PHYSICAL_ADDRESS PhysicalStart;
	alignas(8) EFI_VIRTUAL_ADDRESS VirtualStart;
	alignas(8) UINT64 NumberOfPages;
	alignas(8) UINT64 Attribute;
};
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "EFI_MEMORY_DESCRIPTOR layout");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16, "EFI_MEMORY_DESCRIPTOR layout");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24, "EFI_MEMORY_DESCRIPTOR layout");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32, "EFI_MEMORY_DESCRIPTOR layout");
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "EFI_MEMORY_DESCRIPTOR layout");

/* Calendar time, as the runtime services and file information carry it. */
struct EFI_TIME {
	UINT16 Year;
	UINT8 Month;
	UINT8 Day;
	UINT8 Hour;
	UINT8 Minute;
	UINT8 Second;
	UINT8 Pad1;
	UINT32 Nanosecond;
	INT16 TimeZone;
	UINT8 Daylight;
	UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME layout");

#endif

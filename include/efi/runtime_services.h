/*
 * The runtime services table (UEFI standard, "Services - Runtime
 * Services"), with the variable attributes and the runtime-properties
 * table that tells which of the services remain usable after
 * ExitBootServices.
 */
#ifndef TOVAK_EFI_RUNTIME_SERVICES_H
#define TOVAK_EFI_RUNTIME_SERVICES_H

#include "efi/types.h"

/* Lays out, for 32-bit pointers, the firmware memory through which a caller reaches the runtime
   services. Each call goes through a function pointer at a fixed offset and reports by EFI_STATUS,
   except ResetSystem, which returns nothing. The variable attributes are OR-ed into the Attributes
   argument of SetVariable and QueryVariableInfo. A second, separate table carries a bit mask with
   one bit per service. The static_asserts stop the build if an edit moves the offsets they check. */
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;

/* Attributes of a UEFI variable. */
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x01;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
/* Valid only together with EFI_VARIABLE_BOOTSERVICE_ACCESS: a variable meant for use after
   ExitBootServices needs both, 0x02 | 0x04 = 0x06. */
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x08;
constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
/* Modifies a single SetVariable call, adding the data to the existing value instead of replacing
   it; it is not stored with the variable. */
constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x40;

/* The vendor GUID of the architectural variables ("SecureBoot", "SetupMode"). */
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
	0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

struct EFI_TIME_CAPABILITIES {
	UINT32 Resolution;
	UINT32 Accuracy;
	BOOLEAN SetsToZero;
};

/* The fixed 32-bit type matters because QueryCapsuleCapabilities writes one through a pointer: a
   packed one-byte enum would let the firmware write past it. */
enum EFI_RESET_TYPE : UINT32 {
	EfiResetCold = 0,
	EfiResetWarm = 1,
	EfiResetShutdown = 2,
	EfiResetPlatformSpecific = 3,
};

/* HeaderSize may exceed these 28 bytes, so the capsule's body is found from HeaderSize, not from
   sizeof. CapsuleImageSize counts the header too. */
struct EFI_CAPSULE_HEADER {
	EFI_GUID CapsuleGuid;
	UINT32 HeaderSize;
	UINT32 Flags;
	UINT32 CapsuleImageSize;
};

/* Member order is the interface: swapping two pointers of the same size still compiles but calls
   the wrong service. */
struct EFI_RUNTIME_SERVICES {
	EFI_TABLE_HEADER Hdr;

	/* Time. */
	EFI_STATUS (*GetTime)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
	EFI_STATUS (*SetTime)(EFI_TIME *Time);
	EFI_STATUS (*GetWakeupTime)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
	EFI_STATUS (*SetWakeupTime)(BOOLEAN Enable, EFI_TIME *Time);

	/* Virtual memory. */
	EFI_STATUS (*SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize,
					   UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR *VirtualMap);
	EFI_STATUS (*ConvertPointer)(UINTN DebugDisposition, VOID **Address);

	/* Variables. */
	EFI_STATUS (*GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
				  UINT32 *Attributes, UINTN *DataSize, VOID *Data);
	/* An iterator: start with an empty name, then pass back the name and GUID of the previous
	   result until EFI_NOT_FOUND. VariableNameSize is in bytes, not characters. */
	EFI_STATUS (*GetNextVariableName)(UINTN *VariableNameSize, CHAR16 *VariableName,
					  EFI_GUID *VendorGuid);
	/* Without EFI_VARIABLE_APPEND_WRITE, a DataSize of 0 deletes the variable. */
	EFI_STATUS (*SetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
				  UINT32 Attributes, UINTN DataSize, const VOID *Data);

	/* Miscellaneous. */
	EFI_STATUS (*GetNextHighMonotonicCount)(UINT32 *HighCount);
	VOID (*ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
			    VOID *ResetData);

	/* Capsules and variable information. */
	EFI_STATUS (*UpdateCapsule)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
				    EFI_PHYSICAL_ADDRESS ScatterGatherList);
	EFI_STATUS (*QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
					       UINTN CapsuleCount, UINT64 *MaximumCapsuleSize,
					       EFI_RESET_TYPE *ResetType);
	EFI_STATUS (*QueryVariableInfo)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
					UINT64 *RemainingVariableStorageSize,
					UINT64 *MaximumVariableSize);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24, "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40, "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48, "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56, "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64, "runtime services layout");
/* The 24-byte header and 14 pointers of 4 bytes: 24 + 56 = 80. */
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80, "runtime services layout");

/*
 * The runtime-properties configuration table: the runtime services that
 * the firmware still supports after ExitBootServices.
 */
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
	0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};

struct EFI_RT_PROPERTIES_TABLE {
	UINT16 Version;
	UINT16 Length;
	UINT32 RuntimeServicesSupported;
};
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8, "EFI_RT_PROPERTIES_TABLE layout");

constexpr UINT16 EFI_RT_PROPERTIES_TABLE_VERSION = 0x1;

/* Bit numbers don't follow the pointer order above: SetVirtualAddressMap comes before GetVariable
   in the table, yet has bit 0x0080 against 0x0010. Test these masks, never a slot index. */
constexpr UINT32 EFI_RT_SUPPORTED_GET_TIME = 0x0001;
constexpr UINT32 EFI_RT_SUPPORTED_SET_TIME = 0x0002;
constexpr UINT32 EFI_RT_SUPPORTED_GET_WAKEUP_TIME = 0x0004;
constexpr UINT32 EFI_RT_SUPPORTED_SET_WAKEUP_TIME = 0x0008;
constexpr UINT32 EFI_RT_SUPPORTED_GET_VARIABLE = 0x0010;
constexpr UINT32 EFI_RT_SUPPORTED_GET_NEXT_VARIABLE_NAME = 0x0020;
constexpr UINT32 EFI_RT_SUPPORTED_SET_VARIABLE = 0x0040;
constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x0080;
constexpr UINT32 EFI_RT_SUPPORTED_CONVERT_POINTER = 0x0100;
constexpr UINT32 EFI_RT_SUPPORTED_GET_NEXT_HIGH_MONOTONIC_COUNT = 0x0200;
constexpr UINT32 EFI_RT_SUPPORTED_RESET_SYSTEM = 0x0400;
constexpr UINT32 EFI_RT_SUPPORTED_UPDATE_CAPSULE = 0x0800;
constexpr UINT32 EFI_RT_SUPPORTED_QUERY_CAPSULE_CAPABILITIES = 0x1000;
constexpr UINT32 EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO = 0x2000;
/* The OR of the 14 bits above, 0x0001 to 0x2000; a new bit must be added here as well. */
constexpr UINT32 EFI_RT_SUPPORTED_ALL = 0x3fff;

#endif

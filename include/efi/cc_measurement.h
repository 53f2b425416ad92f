/*
 * The confidential-computing measurement protocol (UEFI standard,
 * "EFI_CC_MEASUREMENT_PROTOCOL"). Its event log has the crypto-agile
 * format of the TCG2 protocol (efi/tcg2.h); PCR indices are mapped to the
 * platform's own measurement registers.
 */
#ifndef TOVAK_EFI_CC_MEASUREMENT_H
#define TOVAK_EFI_CC_MEASUREMENT_H

#include "efi/tcg2.h"
#include "efi/types.h"

constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
	0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
/* Laid out as EFI_TCG2_FINAL_EVENTS_TABLE. */
constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = {
	0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};

typedef UINT32 EFI_CC_EVENT_LOG_FORMAT;
constexpr EFI_CC_EVENT_LOG_FORMAT EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x2;

typedef UINT32 EFI_CC_MR_INDEX;

constexpr UINT16 EFI_CC_EVENT_HEADER_VERSION = 1;

struct __attribute__((packed)) EFI_CC_EVENT_HEADER {
	UINT32 HeaderSize;
	UINT16 HeaderVersion;
	EFI_CC_MR_INDEX MrIndex;
	UINT32 EventType;
};
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14, "EFI_CC_EVENT_HEADER layout");

/* Same layout as EFI_TCG2_EVENT; the data follows the 18 bytes. */
struct __attribute__((packed)) EFI_CC_EVENT {
	UINT32 Size;
	EFI_CC_EVENT_HEADER Header;
};
static_assert(sizeof(EFI_CC_EVENT) == 18, "EFI_CC_EVENT layout");

typedef EFI_TCG2_FINAL_EVENTS_TABLE EFI_CC_FINAL_EVENTS_TABLE;

/* Not read by the stub. */
struct EFI_CC_BOOT_SERVICE_CAPABILITY;

struct EFI_CC_MEASUREMENT_PROTOCOL {
	EFI_STATUS (*GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL *This,
				    EFI_CC_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
	EFI_STATUS (*GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
				  EFI_PHYSICAL_ADDRESS *EventLogLocation,
				  EFI_PHYSICAL_ADDRESS *EventLogLastEntry, BOOLEAN *EventLogTruncated);
	/* The 64-bit arguments as in EFI_TCG2_PROTOCOL.HashLogExtendEvent. */
	EFI_STATUS (*HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 Flags,
					 EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
					 EFI_CC_EVENT *CcEvent);
	EFI_STATUS (*MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT32 PcrIndex,
				      EFI_CC_MR_INDEX *MrIndex);
};
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 12, "CC measurement layout");

#endif

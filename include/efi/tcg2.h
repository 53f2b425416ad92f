/*
 * The TCG2 protocol (TCG EFI protocol standard, for TPM 2.0) and the
 * event-log structures that it and the confidential-computing measurement
 * protocol share (TCG PC Client Platform Firmware Profile).
 *
 * The log structures are packed: the firmware lays them out byte after
 * byte, and a reader may meet any field at any alignment.
 */
#ifndef TOVAK_EFI_TCG2_H
#define TOVAK_EFI_TCG2_H

#include "efi/types.h"

constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
	0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
/* The events logged after GetEventLog was first called, as a configuration table. */
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
	0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
/* Crypto-agile: TCG_PCR_EVENT2 records after the log's identifying header event. */
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

/* Event types. */
constexpr UINT32 EV_PREBOOT_CERT = 0x0;
constexpr UINT32 EV_NO_ACTION = 0x3;
constexpr UINT32 EV_EVENT_TAG = 0x6;

/* TPM algorithm identifiers of the digests in a crypto-agile log. */
constexpr UINT16 TPM_ALG_SHA1 = 0x0004;
constexpr UINT16 TPM_ALG_SHA256 = 0x000b;
constexpr UINT16 TPM_ALG_SHA384 = 0x000c;
constexpr UINT16 TPM_ALG_SHA512 = 0x000d;
constexpr UINT16 TPM_ALG_SM3_256 = 0x0012;

constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;
/* Flags of HashLogExtendEvent. */
constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x0000000000000001ull;
constexpr UINT64 PE_COFF_IMAGE = 0x0000000000000010ull;

struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
	UINT32 HeaderSize;
	UINT16 HeaderVersion;
	UINT32 PCRIndex;
	UINT32 EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14, "EFI_TCG2_EVENT_HEADER layout");

/* The event that HashLogExtendEvent logs; its data follows the 18 bytes. */
struct __attribute__((packed)) EFI_TCG2_EVENT {
	UINT32 Size;
	EFI_TCG2_EVENT_HEADER Header;
};
static_assert(sizeof(EFI_TCG2_EVENT) == 18, "EFI_TCG2_EVENT layout");

/* The data of an EV_EVENT_TAG event; the tagged data follows the 8 bytes. */
struct __attribute__((packed)) TCG_PCClientTaggedEvent {
	UINT32 taggedEventID;
	UINT32 taggedEventDataSize;
};
static_assert(sizeof(TCG_PCClientTaggedEvent) == 8, "TCG_PCClientTaggedEvent layout");

/*
 * An event of a format-1 log, and the first event of every log; its data
 * (EventSize bytes) follows the 32 bytes.
 */
struct __attribute__((packed)) TCG_PCR_EVENT {
	UINT32 PCRIndex;
	UINT32 EventType;
	UINT8 Digest[20];
	UINT32 EventSize;
};
static_assert(sizeof(TCG_PCR_EVENT) == 32, "TCG_PCR_EVENT layout");

/*
 * The data of the first event of a crypto-agile log; numberOfAlgorithms
 * TCG_EfiSpecIdEventAlgorithmSize entries follow the 28 bytes.
 */
struct __attribute__((packed)) TCG_EfiSpecIDEventStruct {
	UINT8 signature[16];
	UINT32 platformClass;
	UINT8 specVersionMinor;
	UINT8 specVersionMajor;
	UINT8 specErrata;
	UINT8 uintnSize;
	UINT32 numberOfAlgorithms;
};
static_assert(sizeof(TCG_EfiSpecIDEventStruct) == 28, "TCG_EfiSpecIDEventStruct layout");

struct __attribute__((packed)) TCG_EfiSpecIdEventAlgorithmSize {
	UINT16 algorithmId;
	UINT16 digestSize;
};
static_assert(sizeof(TCG_EfiSpecIdEventAlgorithmSize) == 4, "algorithm size entry layout");

/* The signature of the header event, NUL included. */
constexpr char TCG_SPEC_ID_EVENT03_SIGNATURE[16] = "Spec ID Event03";

/*
 * The head of a crypto-agile event (TCG_PCR_EVENT2). Count digests follow,
 * each a UINT16 algorithm identifier and the digest bytes, then a UINT32
 * EventSize and the event data.
 */
struct __attribute__((packed)) TCG_PCR_EVENT2_HEAD {
	UINT32 PCRIndex;
	UINT32 EventType;
	UINT32 DigestCount;
};
static_assert(sizeof(TCG_PCR_EVENT2_HEAD) == 12, "TCG_PCR_EVENT2 head layout");

/* The final-events configuration table; its events follow the 16 bytes. */
struct __attribute__((packed)) EFI_TCG2_FINAL_EVENTS_TABLE {
	UINT64 Version;
	UINT64 NumberOfEvents;
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16, "final events table layout");
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8, "final events table layout");

/* Not read by the stub. */
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY;

struct EFI_TCG2_PROTOCOL {
	EFI_STATUS (*GetCapability)(EFI_TCG2_PROTOCOL *This,
				    EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
	EFI_STATUS (*GetEventLog)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
				  EFI_PHYSICAL_ADDRESS *EventLogLocation,
				  EFI_PHYSICAL_ADDRESS *EventLogLastEntry, BOOLEAN *EventLogTruncated);
	/*
	 * Flags, DataToHash and DataToHashLen are 64-bit: in the AArch32
	 * binding Flags takes r2:r3 and the other two the stack.
	 */
	EFI_STATUS (*HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
					 EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
					 EFI_TCG2_EVENT *EfiEvent);
	EFI_STATUS (*SubmitCommand)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize,
				    UINT8 *InputParameterBlock, UINT32 OutputParameterBlockSize,
				    UINT8 *OutputParameterBlock);
	EFI_STATUS (*GetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
	EFI_STATUS (*SetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
	EFI_STATUS (*GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *OperationPresent,
						   UINT32 *Response);
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 8, "TCG2 protocol layout");
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28, "TCG2 protocol layout");

#endif

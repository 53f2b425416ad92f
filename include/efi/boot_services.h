/*
 * The boot services table (UEFI standard, "Services - Boot
 * Services"). Every member is listed, in the standard's order, so that
 * the offsets are right; the stub calls only some of them.
 */
#ifndef TOVAK_EFI_BOOT_SERVICES_H
#define TOVAK_EFI_BOOT_SERVICES_H

#include "efi/device_path.h"
#include "efi/types.h"

/* Gives typed access to the firmware's services through a table of function pointers, so a call is
   a load from a fixed offset and an indirect branch. Handles found with the locate services go to
   HandleProtocol or OpenProtocol, which yield the interface structures that other EFI headers
   define. Memory comes from the same table as pages or pool. Boot services end with GetMemoryMap,
   whose MapKey goes to ExitBootServices; once that call succeeds, the table must not be used
   again. The assertions below the table pin its offsets for 4-byte pointers. */
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;

/* Task priority levels. */
constexpr EFI_TPL TPL_APPLICATION = 4;
/* A raised level holds back notification functions of the same or a lower level, so code should
   stay there briefly. WaitForEvent is refused above TPL_APPLICATION. */
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

/* Event types of CreateEvent. */
constexpr UINT32 EVT_TIMER = 0x80000000u;
constexpr UINT32 EVT_RUNTIME = 0x40000000u;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
/* EVT_NOTIFY_SIGNAL (0x200) with a distinguishing low bit. The firmware signals such an event
   itself during ExitBootServices. */
constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;

typedef VOID (*EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

/* TriggerTime counts units of 100 ns: 10,000,000 with TimerRelative fires once after a second,
   with TimerPeriodic every second. */
enum EFI_TIMER_DELAY : UINT32 {
	TimerCancel = 0,
	TimerPeriodic = 1,
	TimerRelative = 2,
};

enum EFI_INTERFACE_TYPE : UINT32 {
	EFI_NATIVE_INTERFACE = 0,
};

/* Decides which other arguments of a locate call count: Protocol for ByProtocol, the registration
   in SearchKey for ByRegisterNotify, neither for AllHandles. */
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
	AllHandles = 0,
	ByRegisterNotify = 1,
	ByProtocol = 2,
};

/* Attributes of OpenProtocol. */
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

/* One record per agent, controller and attribute combination; repeated identical opens raise
   OpenCount instead of adding a record. */
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
	EFI_HANDLE AgentHandle;
	EFI_HANDLE ControllerHandle;
	UINT32 Attributes;
	UINT32 OpenCount;
};

/* The member order is the binary interface: a 24-byte header and 44 pointer slots of 4 bytes give
   24 + 176 = 200. Adding, dropping or swapping a member would make later calls land in the wrong
   service. */
struct EFI_BOOT_SERVICES {
	EFI_TABLE_HEADER Hdr;

	/* Task priority. */
	EFI_TPL (*RaiseTPL)(EFI_TPL NewTpl);
	/* Takes the value that the matching RaiseTPL returned; the pairs must nest. */
	VOID (*RestoreTPL)(EFI_TPL OldTpl);

	/* Memory. */
	EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
				    EFI_PHYSICAL_ADDRESS *Memory);
	/* Pages counts 4 KiB units and must fit what AllocatePages handed out; the address is 64 bits
	   wide even though pointers here are 32. */
	EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
	/* MemoryMapSize goes in as the buffer's size and comes back as the size used or needed. Walk
	   the result in steps of DescriptorSize, not sizeof(EFI_MEMORY_DESCRIPTOR), because firmware
	   may use longer descriptors. Allocating a larger buffer can itself add descriptors, so leave
	   some slack. */
	EFI_STATUS (*GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
				   UINTN *DescriptorSize, UINT32 *DescriptorVersion);
	EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
	EFI_STATUS (*FreePool)(VOID *Buffer);

	/* Events and timers. */
	EFI_STATUS (*CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
				  VOID *NotifyContext, EFI_EVENT *Event);
	EFI_STATUS (*SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
	/* Blocks until one event is signalled, then stores that event's position in the array in
	   *Index. */
	EFI_STATUS (*WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
	EFI_STATUS (*SignalEvent)(EFI_EVENT Event);
	EFI_STATUS (*CloseEvent)(EFI_EVENT Event);
	EFI_STATUS (*CheckEvent)(EFI_EVENT Event);

	/* Protocol handlers. */
	EFI_STATUS (*InstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
					       EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
	EFI_STATUS (*ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
						 VOID *OldInterface, VOID *NewInterface);
	EFI_STATUS (*UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
						 VOID *Interface);
	EFI_STATUS (*HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
	/* Holds offset 92, so that RegisterProtocolNotify stays at 96. */
	VOID *Reserved;
	EFI_STATUS (*RegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_EVENT Event,
					     VOID **Registration);
	/* BufferSize is in bytes, not handles: three handles need 12. A buffer that is too small
	   yields EFI_BUFFER_TOO_SMALL and the size needed. */
	EFI_STATUS (*LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
				   VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
	/* Moves *DevicePath on to the part that the best matching handle did not cover, so pass a copy
	   of the pointer if the start is still needed. */
	EFI_STATUS (*LocateDevicePath)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
				       EFI_HANDLE *Device);
	/* The firmware keeps the pointer rather than a copy, so the table must lie in memory that
	   outlives the caller. A null Table removes the entry for that GUID. */
	EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID *Guid, VOID *Table);

	/* Images. */
	EFI_STATUS (*LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
				EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer, UINTN SourceSize,
				EFI_HANDLE *ImageHandle);
	EFI_STATUS (*StartImage)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
	EFI_STATUS (*Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
			   CHAR16 *ExitData);
	EFI_STATUS (*UnloadImage)(EFI_HANDLE ImageHandle);
	/* MapKey must belong to the current memory map. Any allocation or release after GetMemoryMap
	   can make it stale; the call then fails and needs a fresh map and key before another try. */
	EFI_STATUS (*ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);

	/* Miscellaneous. */
	EFI_STATUS (*GetNextMonotonicCount)(UINT64 *Count);
	EFI_STATUS (*Stall)(UINTN Microseconds);
	/* Timeout is in seconds, unlike the microseconds of Stall; 0 switches the watchdog off. */
	EFI_STATUS (*SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
				       CHAR16 *WatchdogData);

	/* Driver support. */
	EFI_STATUS (*ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
					EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
	EFI_STATUS (*DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
					   EFI_HANDLE ChildHandle);

	/* Open and close protocol. */
	EFI_STATUS (*OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
				   EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
	EFI_STATUS (*CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
				    EFI_HANDLE ControllerHandle);
	EFI_STATUS (*OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
					      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
					      UINTN *EntryCount);

	/* Library. */
	EFI_STATUS (*ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
					 UINTN *ProtocolBufferCount);
	/* Allocates the handle array from pool, so the caller needs no sizing call but must release
	   *Buffer with FreePool. */
	EFI_STATUS (*LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
					 VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
	EFI_STATUS (*LocateProtocol)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
	/* The variable arguments are pairs of GUID pointer and interface pointer, closed by a null
	   pointer; without it the firmware reads on past the last pair. */
	EFI_STATUS (*InstallMultipleProtocolInterfaces)(EFI_HANDLE *Handle, ...);
	EFI_STATUS (*UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);

	/* CRC. */
	EFI_STATUS (*CalculateCrc32)(const VOID *Data, UINTN DataSize, UINT32 *Crc32);

	/* Memory utilities. */
	VOID (*CopyMem)(VOID *Destination, const VOID *Source, UINTN Length);
	VOID (*SetMem)(VOID *Buffer, UINTN Size, UINT8 Value);
	EFI_STATUS (*CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
				    const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
};
/* These offsets are spot checks across the table: a member lost between two of them shifts the
   next one. CreateEvent at 52, for example, is 24 + 7 * 4, after the seven task priority and
   memory services. */
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 152, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 184, "boot services layout");
static_assert(sizeof(EFI_BOOT_SERVICES) == 200, "boot services layout");

#endif

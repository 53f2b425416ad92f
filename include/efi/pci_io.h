/* The PCI I/O protocol (UEFI standard, "EFI PCI I/O Protocol"). */
#ifndef TOVAK_EFI_PCI_IO_H
#define TOVAK_EFI_PCI_IO_H

#include "efi/types.h"

/* Gives access to one PCI device per protocol instance: its memory and I/O windows, its
   configuration space and its DMA buffers. Transfers name an element width, an offset and a count,
   and window accesses also name the BAR. For DMA, a buffer is mapped to obtain the address the
   device should use and unmapped when the transfer is over. The constants at the end serve
   configuration reads that identify a device or change its command register. */
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
	0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

/* The low two bits give the element size as 1 << (width & 3) bytes, e.g. 6 & 3 = 2, so 4 bytes.
   The Fifo group keeps the device address fixed while the buffer advances; the Fill group keeps
   the buffer fixed while the device address advances. */
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
	EfiPciIoWidthUint8 = 0,
	EfiPciIoWidthUint16 = 1,
	EfiPciIoWidthUint32 = 2,
	EfiPciIoWidthUint64 = 3,
	EfiPciIoWidthFifoUint8 = 4,
	EfiPciIoWidthFifoUint16 = 5,
	EfiPciIoWidthFifoUint32 = 6,
	EfiPciIoWidthFifoUint64 = 7,
	EfiPciIoWidthFillUint8 = 8,
	EfiPciIoWidthFillUint16 = 9,
	EfiPciIoWidthFillUint32 = 10,
	EfiPciIoWidthFillUint64 = 11,
	EfiPciIoWidthMaximum = 12,
};

/* Directions are seen from the device: BusMasterRead means that the device reads system memory. */
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
	EfiPciIoOperationBusMasterRead = 0,
	EfiPciIoOperationBusMasterWrite = 1,
	EfiPciIoOperationBusMasterCommonBuffer = 2,
	EfiPciIoOperationMaximum = 3,
};

/* Set replaces the whole attribute set, while Enable and Disable change just the bits passed in. */
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
	EfiPciIoAttributeOperationGet = 0,
	EfiPciIoAttributeOperationSet = 1,
	EfiPciIoAttributeOperationEnable = 2,
	EfiPciIoAttributeOperationDisable = 3,
	EfiPciIoAttributeOperationSupported = 4,
	EfiPciIoAttributeOperationMaximum = 5,
};

struct EFI_PCI_IO_PROTOCOL;

/* Repeats the read until the value masked with Mask equals Value or Delay, in units of 100 ns,
   runs out; *Result holds the last value read. */
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This,
						      EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
						      UINT64 Offset, UINT64 Mask, UINT64 Value,
						      UINT64 Delay, UINT64 *Result);
/* Count is in elements of Width, not bytes: four 32-bit elements fill 16 bytes of Buffer. */
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This,
						 EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
						 UINT64 Offset, UINTN Count, VOID *Buffer);
/* Differs from the window accessors in having no BarIndex and a 32-bit Offset, so the two types
   are not interchangeable. */
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This,
						 EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
						 UINTN Count, VOID *Buffer);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
	EFI_PCI_IO_PROTOCOL_IO_MEM Read;
	EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
	EFI_PCI_IO_PROTOCOL_CONFIG Read;
	EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

/* Each access pair takes two pointer slots, which puts Pci at 2 * 4 + 2 * 8 = 24. */
struct EFI_PCI_IO_PROTOCOL {
	EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
	EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
	EFI_PCI_IO_PROTOCOL_ACCESS Mem;
	EFI_PCI_IO_PROTOCOL_ACCESS Io;
	/* Configuration space. */
	EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
	EFI_STATUS (*CopyMem)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
			      UINT8 DestBarIndex, UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset,
			      UINTN Count);
	/* *NumberOfBytes can come back smaller than requested; the rest then needs another mapping.
	   Give the device *DeviceAddress, which may differ from HostAddress, and keep *Mapping for
	   Unmap. */
	EFI_STATUS (*Map)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation,
			  VOID *HostAddress, UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress,
			  VOID **Mapping);
	/* For a bus master write, the data is sure to be visible in memory only after this call. */
	EFI_STATUS (*Unmap)(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping);
	EFI_STATUS (*AllocateBuffer)(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
				     EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID **HostAddress,
				     UINT64 Attributes);
	EFI_STATUS (*FreeBuffer)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress);
	EFI_STATUS (*Flush)(EFI_PCI_IO_PROTOCOL *This);
	EFI_STATUS (*GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
				  UINTN *DeviceNumber, UINTN *FunctionNumber);
	EFI_STATUS (*Attributes)(EFI_PCI_IO_PROTOCOL *This,
				 EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Attributes,
				 UINT64 *Result);
	EFI_STATUS (*GetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex, UINT64 *Supports,
				       VOID **Resources);
	EFI_STATUS (*SetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes, UINT8 BarIndex,
				       UINT64 *Offset, UINT64 *Length);
	alignas(8) UINT64 RomSize;
	VOID *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24, "PCI I/O layout");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56, "PCI I/O layout");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72, "PCI I/O layout");
/* RomImage ends at 84, and the 8-byte alignment of RomSize pads the size to 88. */
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88, "PCI I/O layout");

/* Configuration space of the common header. */
constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
/* Bit 2 of the 16-bit command register. Change it by reading the word, altering this bit and
   writing it back, so that the other enables survive. */
constexpr UINT16 PCI_COMMAND_BUS_MASTER = 0x0004;
/* A 16-bit read here covers the sub-class at 0x0a and the base class at 0x0b, leaving out the
   programming interface byte at 0x09. */
constexpr UINT32 PCI_CLASS_WORD_OFFSET = 0x0a;
/* Class words: base class in the high byte, sub-class in the low byte. */
constexpr UINT16 PCI_CLASS_DISPLAY_VGA = 0x0300;
/* Base class 0x06 and sub-class 0x04: comparing the whole word matches PCI-to-PCI bridges but no
   other bridge kinds. */
constexpr UINT16 PCI_CLASS_BRIDGE_P2P = 0x0604;

#endif

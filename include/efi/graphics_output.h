/* The graphics output protocol (UEFI standard, "Graphics Output Protocol"). */
#ifndef TOVAK_EFI_GRAPHICS_OUTPUT_H
#define TOVAK_EFI_GRAPHICS_OUTPUT_H

#include "efi/types.h"

/* Describes the display: its modes, the current frame buffer and block transfers. A caller tries
   mode numbers from 0 to MaxMode - 1 with QueryMode, picks one with SetMode and then reads the
   geometry and frame buffer address through Mode. Those values must be read again after SetMode,
   because a mode change can alter them. */
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
	0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
/* The marker that the firmware puts on the handles of its console output devices. */
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {
	0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

/* The two named colour orders give the bytes from the lowest address up. PixelBitMask takes the
   layout from PixelInformation, and PixelBltOnly offers no linear frame buffer, so drawing must go
   through Blt. */
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
	PixelRedGreenBlueReserved8BitPerColor = 0,
	PixelBlueGreenRedReserved8BitPerColor = 1,
	PixelBitMask = 2,
	PixelBltOnly = 3,
	PixelFormatMax = 4,
};
static_assert(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4, "enums are 32-bit");

struct EFI_PIXEL_BITMASK {
	UINT32 RedMask;
	UINT32 GreenMask;
	UINT32 BlueMask;
	UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
	UINT32 Version;
	UINT32 HorizontalResolution;
	UINT32 VerticalResolution;
	EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
	EFI_PIXEL_BITMASK PixelInformation;
	/* Can exceed HorizontalResolution because of padding. With 1376 pixels per line and 4 bytes
	   each, row 2 starts at byte 2 * 1376 * 4 = 11008, even if 1366 are visible. */
	UINT32 PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12, "mode information layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32, "mode information layout");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36, "mode information layout");

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
	UINT32 MaxMode;
	UINT32 Mode;
	EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
	UINTN SizeOfInfo;
	/* The four preceding members end at 16, so this 64-bit address needs no padding before it; the
	   record ends at 28 and is padded to 32. */
	alignas(8) EFI_PHYSICAL_ADDRESS FrameBufferBase;
	UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16, "GOP mode layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24, "GOP mode layout");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32, "GOP mode layout");

/* Blt buffers use this order whatever the PixelFormat of the screen; the firmware converts. */
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
	UINT8 Blue;
	UINT8 Green;
	UINT8 Red;
	UINT8 Reserved;
};

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
	EfiBltVideoFill = 0,
	EfiBltVideoToBltBuffer = 1,
	EfiBltBufferToVideo = 2,
	EfiBltVideoToVideo = 3,
	EfiGraphicsOutputBltOperationMax = 4,
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
	/* *Info is a pool allocation that the caller gives back with FreePool. */
	EFI_STATUS (*QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
				EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
	EFI_STATUS (*SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
	/* Width and Height count pixels, but Delta is the byte length of a BltBuffer row. Delta 0
	   means that rows are exactly Width pixels long. */
	EFI_STATUS (*Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
			  EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
			  UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
	EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12, "GOP layout");

#endif

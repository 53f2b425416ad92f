/*
 * File access (UEFI standard, "Simple File System Protocol" and "File
 * Protocol"), with the file information record.
 */
#ifndef TOVAK_EFI_FILE_H
#define TOVAK_EFI_FILE_H

#include "efi/types.h"

/* Reaches files in three steps: the file system protocol of a device handle opens the volume, its
   root directory opens files by name, and the resulting handle reads, writes or reports
   information. Directories and files share one protocol type, so the root is handled like any
   other file. Handles obtained from OpenVolume and Open are closed by the caller. Sizes passed by
   pointer go in as capacity and come back as the amount delivered or needed. */
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
	0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
/* The information type of GetInfo that yields an EFI_FILE_INFO. */
constexpr EFI_GUID EFI_FILE_INFO_ID = {
	0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

/* Open modes and file attributes. */
constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
/* Valid only together with read and write, so creating a file takes 0x8000000000000003. */
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
constexpr UINT64 EFI_FILE_HIDDEN = 0x02;
constexpr UINT64 EFI_FILE_SYSTEM = 0x04;
constexpr UINT64 EFI_FILE_RESERVED = 0x08;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;

constexpr UINT64 EFI_FILE_PROTOCOL_REVISION = 0x00010000;
constexpr UINT64 EFI_FILE_PROTOCOL_REVISION2 = 0x00020000;

/* An incomplete type is enough, since the revision 2 methods take it only by pointer. */
struct EFI_FILE_IO_TOKEN;

/* The 8-byte revision and 14 method pointers give 8 + 56 = 64. The last four slots may be used
   only if Revision is at least EFI_FILE_PROTOCOL_REVISION2. */
struct EFI_FILE_PROTOCOL {
	alignas(8) UINT64 Revision;
	EFI_STATUS (*Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
			   UINT64 OpenMode, UINT64 Attributes);
	EFI_STATUS (*Close)(EFI_FILE_PROTOCOL *This);
	/* Closes the handle even if the file could not be deleted, so it must not be used or closed
	   afterwards. */
	EFI_STATUS (*Delete)(EFI_FILE_PROTOCOL *This);
	/* Reading at the end of a file succeeds with *BufferSize set to 0; a loop must test that and
	   not just the status. On a directory, each read delivers one EFI_FILE_INFO entry. */
	EFI_STATUS (*Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
	EFI_STATUS (*Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer);
	EFI_STATUS (*GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
	/* A position of all one bits (0xffffffffffffffff) means the end of the file. */
	EFI_STATUS (*SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
	/* If the buffer is too small, the call returns EFI_BUFFER_TOO_SMALL and stores the required
	   size, so callers can ask first and allocate then. */
	EFI_STATUS (*GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
			      VOID *Buffer);
	EFI_STATUS (*SetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize,
			      VOID *Buffer);
	EFI_STATUS (*Flush)(EFI_FILE_PROTOCOL *This);
	/* Revision 2. */
	EFI_STATUS (*OpenEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
			     UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
	EFI_STATUS (*ReadEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
	EFI_STATUS (*WriteEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
	EFI_STATUS (*FlushEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8, "file protocol layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20, "file protocol layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36, "file protocol layout");
static_assert(sizeof(EFI_FILE_PROTOCOL) == 64, "file protocol layout");

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
	alignas(8) UINT64 Revision;
	EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8, "simple file system layout");
/* 8 + 4 = 12 bytes, padded to 16 by the 8-byte alignment. */
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16, "simple file system layout");

/* GetInfo(EFI_FILE_INFO_ID): an 80-byte head, then the NUL-terminated name. */
struct EFI_FILE_INFO {
	/* The size of this whole record including the name, whereas FileSize is the length of the
	   file's contents. */
	alignas(8) UINT64 Size;
	alignas(8) UINT64 FileSize;
	alignas(8) UINT64 PhysicalSize;
	EFI_TIME CreateTime;
	EFI_TIME LastAccessTime;
	EFI_TIME ModificationTime;
	alignas(8) UINT64 Attribute;
	CHAR16 FileName[1];
};
/* Use this for buffer sizes instead of sizeof, which also counts FileName[1] and tail padding (88
   in all). A five-character name needs 80 + 6 * 2 = 92 bytes. */
constexpr UINT32 EFI_FILE_INFO_NAME_OFFSET = 80;
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8, "file information layout");
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24, "file information layout");
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72, "file information layout");
static_assert(offsetof(EFI_FILE_INFO, FileName) == EFI_FILE_INFO_NAME_OFFSET, "file information layout");

#endif

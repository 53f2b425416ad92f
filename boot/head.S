/*
 * The first 0x1000 bytes of the image: start code, boot header and PE/COFF
 * header. The start code's first bytes are also the "MZ" signature, and the
 * boot header's last word is also the MS-DOS header's e_lfanew, so one file
 * serves a bare bootloader (which jumps to offset 0) and UEFI firmware
 * (which reads the PE/COFF header). The values that depend on the build's
 * sizes come from the linker script.
 */
#include "boot_layout.h"
#include "asm_macros.h"

	.syntax unified
	.arm
	.section .head, "ax"

	.globl image_start_code
	.type image_start_code, %function
image_start_code:
	.rept 2
	.word	0xe2255a4d			@ eor r5, r5, #0x4d000: "MZ"; twice, r5 unchanged
	.endr
	.rept 6
	nop_a32
	.endr
	b	bare_boot_entry
	.size image_start_code, . - image_start_code

	.globl boot_header
	.type boot_header, %object
boot_header:
	.word	BOOT_HEADER_MAGIC
	.word	0				@ image start
	.word	__image_end			@ image end: the file's length
	.word	BOOT_ENDIAN_MARK
	.word	BOOT_EXTENSION_MAGIC
	.word	boot_extension_table
	.word	pe_coff_header			@ also e_lfanew
	.size boot_header, . - boot_header

	.globl pe_coff_header
	.type pe_coff_header, %object
pe_coff_header:
	.ascii	"PE\0\0"
	/* COFF file header */
	.short	0x01c2				@ Machine: 32-bit ARM (Thumb-capable)
	.short	2				@ NumberOfSections
	.word	0				@ TimeDateStamp
	.word	0				@ PointerToSymbolTable
	.word	0				@ NumberOfSymbols
	.short	pe_section_table - pe_optional_header @ SizeOfOptionalHeader
	.short	0x0306				@ executable, no line numbers, 32-bit, no debug
pe_optional_header:
	.short	0x010b				@ PE32
	.byte	0x02, 0x14			@ linker version
	.word	__pe_text_size			@ SizeOfCode
	.word	__pe_data_virtual_size		@ SizeOfInitializedData
	.word	0				@ SizeOfUninitializedData
	.word	uefi_image_entry		@ AddressOfEntryPoint
	.word	__text_start			@ BaseOfCode
	.word	__data_start			@ BaseOfData
	.word	0				@ ImageBase
	.word	PE_SECTION_ALIGNMENT
	.word	PE_FILE_ALIGNMENT
	.short	0, 0				@ operating system version
	.short	3, 0				@ image version
	.short	0, 0				@ subsystem version
	.word	0				@ Win32VersionValue
	.word	__pe_size_of_image		@ SizeOfImage
	.word	__text_start			@ SizeOfHeaders
	.word	0				@ CheckSum
	.short	10				@ Subsystem: EFI application
	.short	0				@ DllCharacteristics
	.word	0, 0, 0, 0			@ stack and heap reserve/commit
	.word	0				@ LoaderFlags
	.word	(pe_section_table - pe_data_directories) / 8 @ NumberOfRvaAndSizes
pe_data_directories:
	.rept 6					@ export, import, resource, exception,
	.word	0, 0				@ certificate, base relocation: none
	.endr
pe_section_table:
	.ascii	".text\0\0\0"
	.word	__pe_text_size			@ VirtualSize
	.word	__text_start			@ VirtualAddress
	.word	__pe_text_size			@ SizeOfRawData
	.word	__text_start			@ PointerToRawData
	.word	0, 0				@ relocations, line numbers
	.short	0, 0
	.word	0x60000020			@ code, executable, readable
	.ascii	".data\0\0\0"
	.word	__pe_data_virtual_size		@ VirtualSize: to the end of boot_heap
	.word	__data_start			@ VirtualAddress
	.word	__pe_data_file_size		@ SizeOfRawData
	.word	__data_start			@ PointerToRawData
	.word	0, 0
	.short	0, 0
	.word	0xc0000040			@ initialized data, readable, writable
	.size pe_coff_header, . - pe_coff_header

	.word	0xe320f000, 0xe320f000		@ two no-op instructions

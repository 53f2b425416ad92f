/*
 * The PE/COFF header of the TCG2 test loader (tcg2_loader.cpp): an EFI
 * application of one section, code and read-only data only, linked at 0
 * and position-independent, so that it needs no relocation directory.
 */
	.syntax unified
	.arm
	.section .head, "a"

	.equ	SECTION_ALIGNMENT, 0x1000
	.equ	FILE_ALIGNMENT, 0x200

	.globl	tcg2_loader_header
tcg2_loader_header:
	.ascii	"MZ"
	.space	0x3a
	.word	pe_header			@ e_lfanew
pe_header:
	.ascii	"PE\0\0"
	.short	0x01c2				@ Machine: 32-bit ARM (Thumb-capable)
	.short	1				@ NumberOfSections
	.word	0, 0, 0				@ time stamp, symbol table, symbols
	.short	section_table - optional_header	@ SizeOfOptionalHeader
	.short	0x0306				@ executable, no line numbers, 32-bit, no debug
optional_header:
	.short	0x010b				@ PE32
	.byte	0x02, 0x14			@ linker version
	.word	__loader_text_size		@ SizeOfCode
	.word	0				@ SizeOfInitializedData
	.word	0				@ SizeOfUninitializedData
	.word	tcg2_loader_entry		@ AddressOfEntryPoint
	.word	__loader_text_start		@ BaseOfCode
	.word	0				@ BaseOfData
	.word	0				@ ImageBase
	.word	SECTION_ALIGNMENT
	.word	FILE_ALIGNMENT
	.short	0, 0				@ operating system version
	.short	0, 0				@ image version
	.short	0, 0				@ subsystem version
	.word	0				@ Win32VersionValue
	.word	__loader_image_size		@ SizeOfImage
	.word	__loader_text_start		@ SizeOfHeaders
	.word	0				@ CheckSum
	.short	10				@ Subsystem: EFI application
	.short	0				@ DllCharacteristics
	.word	0, 0, 0, 0			@ stack and heap reserve/commit
	.word	0				@ LoaderFlags
	.word	(section_table - data_directories) / 8 @ NumberOfRvaAndSizes
data_directories:
	.rept 6					@ export, import, resource, exception,
	.word	0, 0				@ certificate, base relocation: none
	.endr
section_table:
	.ascii	".text\0\0\0"
	.word	__loader_text_size		@ VirtualSize
	.word	__loader_text_start		@ VirtualAddress
	.word	__loader_text_size		@ SizeOfRawData
	.word	__loader_text_start		@ PointerToRawData
	.word	0, 0				@ relocations, line numbers
	.short	0, 0
	.word	0x60000020			@ code, executable, readable

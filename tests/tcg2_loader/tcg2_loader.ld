/* The TCG2 test loader: headers in the first page, then one section. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(tcg2_loader_entry)
SECTIONS
{
	. = 0;
	.head : { KEEP(*(.head)) }
	. = 0x1000;
	.text : {
		__loader_text_start = .;
		*(.text .text.*)
		*(.rodata .rodata.*)
		KEEP(*(.loaded_image))
		. = ALIGN(0x1000);
		__loader_text_end = .;
	}
	__loader_text_size = __loader_text_end - __loader_text_start;
	__loader_image_size = __loader_text_end;
	.data : { *(.data .data.* .bss .bss.* COMMON) }
	.got : { *(.got .got.plt) }
	/DISCARD/ : { *(.ARM.attributes) *(.comment) *(.ARM.exidx*) *(.note*) }
}
ASSERT(SIZEOF(.head) <= 0x1000, "the loader's headers have exceeded their page")
ASSERT(SIZEOF(.data) == 0, "the loader's one section is read-only: no writable data")
ASSERT(SIZEOF(.got) == 0, "the loader must reach its data relative to the program counter")

OUTPUT_FORMAT("elf32-littlearm")
ENTRY(loader_start)
SECTIONS
{
	. = 0;
	.text : { KEEP(*(.text.loader)) }
	/DISCARD/ : { *(.ARM.attributes) *(.comment) }
}
ASSERT(SIZEOF(.text) <= 0x1000, "the loader must fit below its parameter block")

OUTPUT_FORMAT("elf32-littlearm")
ENTRY(bench_start)
SECTIONS
{
	. = 0x4f000000;
	.text : { KEEP(*(.text.start)) *(.text .text.*) *(.rodata .rodata.*) }
	.data : { *(.got) *(.got.plt) *(.data .data.*) }
	.bss : { __bss_start = .; *(.bss .bss.* COMMON) . = ALIGN(4); __bss_end = .; }
	/DISCARD/ : { *(.ARM.exidx*) *(.comment) *(.ARM.attributes) }
}

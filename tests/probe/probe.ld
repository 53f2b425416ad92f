/* The probe kernel: one position-independent block, linked at 0. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(probe_start)
SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.probe))
		. = ALIGN(16);
	}
	/DISCARD/ : { *(.ARM.attributes) *(.comment) }
}
ASSERT(probe_start == 0, "the probe must start at its first byte")

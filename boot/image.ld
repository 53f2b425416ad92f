/*
 * Layout of the boot image. Image base and link base are 0, so every link
 * address is a file offset. The file is .text (headers, code, read-only
 * data, payload) ending on 4 KiB, then the .data section's 0x200-byte file
 * part; BSS, boot_stack and boot_heap follow the file in memory.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_start_code)

BOOT_STACK_SIZE = 0x1000;
BOOT_HEAP_SIZE = 0x10000;

SECTIONS
{
	. = 0;
	.text : {
		__image_start = .;
		KEEP(*(.head))
		__headers_end = .;
		. = 0x1000;
		__text_start = .;
		/* Bare entry up to fixup_and_decompress and link_position_record. */
		KEEP(*(.text.entry))
		/* Cache control, the kernel entry, the hand-over and the HYP stub. */
		KEEP(*(.text.cache.enable))
		KEEP(*(.text.cache))
		KEEP(*(.text.kernel_entry))
		__kernel_entry_end = .;
		KEEP(*(.text.handover))
		KEEP(*(.text.hyp_stub))
		/* The compiler's integer division helpers. */
		*libgcc.a:*(.text .text.*)
		/* Decompressor driver, heap, decoder and its wrapper. The
		   overflow trap stays although nothing in this build calls it. */
		*libboot_decompress.a:decompress.cpp.obj(.text .text.*)
		KEEP(*libboot_decompress.a:decompress.cpp.obj(.text.buffer_overflow_trap))
		*libboot_decompress.a:boot_heap.cpp.obj(.text .text.*)
		*libboot_decompress.a:xz_*.c.obj(.text .text.*)
		*libboot_decompress.a:xz_crc32.cpp.obj(.text .text.*)
		*libboot_decompress.a:xz_wrapper.cpp.obj(.text .text.*)
		/* Memory and string routines, libfdt, the memory-start probe. */
		*libboot_string.a:*(.text .text.*)
		*libboot_libfdt_read.a:*(.text .text.*)
		*libboot_libfdt.a:*(.text .text.*)
		*libboot_probe.a:*(.text .text.*)
		/* The UEFI stub's code, opened by the one-instruction branch in
		   front of its PE/COFF entry point. */
		KEEP(*(.text.framebuffer_branch))
		*libtovak_uefi.a:entry.cpp.obj(.text.uefi_image_entry)
		*libtovak_uefi.a:*(.text .text.*)
		*(.text .text.*)
		__code_end = .;
		. = ALIGN(4);
		KEEP(*(.rodata.extension_table))
		*(.rodata .rodata.*)
		. = ALIGN(4);
		KEEP(*(.payload))
		. = ALIGN(0x1000);
		__text_end = .;
	}

	.data : {
		__data_start = .;
		/* The GOT first: the boot path relocates it once by the load delta. */
		global_offset_table = .;
		__got_start = .;
		*(.got)
		__got_end = .;
		/* The three words reserved for a dynamic linker: never used. */
		*(.got.plt)
		*(.data .data.*)
		. = ALIGN(0x200);
		__data_end = .;
	}
	__image_end = .;

	.bss (NOLOAD) : {
		__bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(8);
		__bss_end = .;
	}
	. = __bss_end;
	boot_stack = .;
	. += BOOT_STACK_SIZE;
	__stack_top = .;
	boot_heap = .;
	. += BOOT_HEAP_SIZE;
	__heap_end = .;

	/* PE/COFF header values. */
	__pe_text_size = __text_end - __text_start;
	__image_extra_size = __heap_end - __image_end;
	__pe_data_file_size = __data_end - __data_start;
	/* The firmware reserves and zeroes BSS, stack and heap with the image. */
	__pe_size_of_image = ALIGN(__heap_end, 0x200);
	__pe_data_virtual_size = __pe_size_of_image - __data_start;

	/DISCARD/ : {
		*(.ARM.exidx* .ARM.extab* .gnu.linkonce.armexidx.*)
		*(.comment .note .note.* .interp .dynamic .dynsym .dynstr .hash .gnu.hash)
		*(.init_array* .fini_array* .ctors .dtors)
	}
}

ASSERT(__headers_end <= 0x1000, "image headers have exceeded their 0x1000 bytes")
ASSERT(bare_boot_entry == 0x1000, "bare_boot_entry must open the code at 0x1000")
ASSERT(boot_header == 0x24, "boot_header must lie at 0x24")
ASSERT(pe_coff_header == 0x40, "pe_coff_header must lie at 0x40")
ASSERT(__headers_end == 0x140, "headers end must be at 0x140")
ASSERT(__text_end % 0x1000 == 0, ".text must end on a 4 KiB boundary")
ASSERT(__data_start == __text_end, ".data must follow .text directly")
ASSERT(__data_end - __data_start == 0x200, ".data's file part has exceeded 0x200 bytes")
ASSERT(__bss_start == __data_end, "BSS must follow the file directly")
ASSERT(__bss_end % 8 == 0, "BSS end must be a multiple of 8")
/* Everything that runs or is read once the relocation test has passed. */
ASSERT(link_position_record > fixup_and_decompress, "link_position_record must follow fixup_and_decompress")
ASSERT(enable_caches > fixup_and_decompress, "cache code must follow fixup_and_decompress")
ASSERT(__code_end > fixup_and_decompress && boot_extension_table > fixup_and_decompress, "code and data must lie above fixup_and_decompress")
ASSERT(payload_start > fixup_and_decompress, "payload must lie above fixup_and_decompress")
/* The relocation copy runs from restart_after_relocation (32-aligned) to the end of .data. */
ASSERT(restart_after_relocation % 32 == 0, "restart_after_relocation must open a 32-byte block")
ASSERT(restart_after_relocation < fixup_and_decompress, "restart_after_relocation must precede fixup_and_decompress")
ASSERT(kernel_entry_hyp_vectors % 32 == 0, "kernel_entry_hyp_vectors must be 32-byte aligned")
ASSERT(__got_end - __got_start == 40, "the GOT must hold exactly ten words")
/* Cache control: the enable side first, then from run_processor_cache_op the
   stretch that the hand-over entry cleans as one range, up to the kernel entry. */
ASSERT(enable_caches < build_section_page_table && build_section_page_table < enable_mmu_common && enable_mmu_common < run_processor_cache_op, "the enable side of the cache code is out of order")
ASSERT(run_processor_cache_op < processor_cache_table && processor_cache_table < disable_caches && disable_caches < flush_caches_range && flush_caches_range < kernel_entry_hyp_vectors, "the cache dispatcher, table, disable and flush code are out of order")
ASSERT(cache_code_end == kernel_entry_hyp_vectors, "the kernel entry code must follow the cache code without a gap")
/* The hand-over entry closes the stretch it cleans, right behind the kernel entry code. */
ASSERT(kernel_entry_hyp_vectors < jump_to_kernel_after_hyp_mmu_off && kernel_entry_hyp_vectors < jump_to_kernel && jump_to_kernel < __kernel_entry_end, "the kernel entry code must open with kernel_entry_hyp_vectors")
ASSERT(uefi_handover_entry == __kernel_entry_end, "uefi_handover_entry must follow the kernel entry code without a gap")
ASSERT(install_hyp_stub > uefi_handover_entry, "the HYP stub must follow the hand-over entry")
ASSERT(stub_hyp_vector_table % 32 == 0, "stub_hyp_vector_table must be 32-byte aligned")
/* The stub's code opens with the branch, uefi_image_entry right behind it. */
ASSERT(create_framebuffer_info_table_branch > probe_memory_start, "the UEFI stub must follow the memory-start probe")
ASSERT(uefi_image_entry == create_framebuffer_info_table_branch + 4, "uefi_image_entry must follow create_framebuffer_info_table_branch directly")
ASSERT(DEFINED(buffer_overflow_trap), "buffer_overflow_trap must stay in the image")

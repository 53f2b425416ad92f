/*
 * Constants of the image layout and of the bare boot path, shared by the
 * assembly (through the C preprocessor), the C++ code, the linker script and
 * the host tests. Plain #defines only, so every consumer reads one source.
 */
#ifndef TOVAK_BOOT_LAYOUT_H
#define TOVAK_BOOT_LAYOUT_H

/* Where the kernel goes: memory start (or the UEFI stub's base) + this. */
#define KERNEL_LOAD_OFFSET          0x8000
/* Memory the image uses behind its file: BSS, then the stack, then the heap. */
#define BOOT_STACK_SIZE             0x1000
#define BOOT_HEAP_SIZE              0x10000
/* The running address rounded down to 128 MiB is the first guess of RAM start. */
#define MEMORY_START_GUESS_MASK     0xf8000000
/* Caches are deferred while the destination lies below BSS end + this. */
#define EARLY_CACHE_WINDOW          0x103ff8
/* A destination at or above heap end + this never forces relocation. */
#define RELOCATION_MARGIN           0x4000
/* The relocated copy starts this far above the kernel's end (then 256-aligned). */
#define RELOCATION_PAD              0x900
/* The section page directory lies in the 16 KiB below the kernel destination. */
#define PAGE_DIRECTORY_SIZE         0x4000

/* File layout. */
#define IMAGE_HEADERS_SIZE          0x1000
#define PE_FILE_ALIGNMENT           0x200
#define PE_SECTION_ALIGNMENT        0x1000
#define BOOT_HEADER_OFFSET          0x24
#define PE_HEADER_OFFSET            0x40

/* boot_header words. */
#define BOOT_HEADER_MAGIC           0x016f2818
#define BOOT_ENDIAN_MARK            0x04030201
#define BOOT_EXTENSION_MAGIC        0x45454545
/* "VRQT", first character at the lowest address. */
#define BOOT_EXTENSION_TAG_VRQT     0x54515256

/* Processor status word. */
#define PSR_MODE_MASK               0x1f
#define PSR_MODE_USR                0x10
#define PSR_MODE_SVC                0x13
#define PSR_MODE_HYP                0x1a
#define PSR_F_BIT                   0x40
#define PSR_I_BIT                   0x80
#define PSR_A_BIT                   0x100
/* SVC mode with IRQ and FIQ masked, A32 state. */
#define PSR_SVC_CONTROL             0xd3

/* ARM semihosting: operation "continue in supervisor mode", and the call. */
#define SEMIHOSTING_ENTER_SVC       0x17
#define SEMIHOSTING_SVC_IMMEDIATE   0x123456

/* The machine type handed to the kernel on the firmware path. */
#define MACHINE_TYPE_FIRMWARE       0xffffffff

#endif

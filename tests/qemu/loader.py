"""Driving the project's test loader (tests/loader) on virt.

QEMU's generic loader places the loader, its parameter block 0x1000 bytes
behind it, the image at a staging address and any extra files, then starts
CPU 0 at the loader, which moves the devicetree and the image into place and
enters the image in the requested state.
"""
import os
import struct
import tempfile

import harness

TARGET_BUILD = os.environ.get("TOVAK_TARGET_BUILD", "")
LOADER_BIN = os.path.join(TARGET_BUILD, "loader.bin")

RAM = 0x40000000
FLAG_PMU = 1
FLAG_HYP_TRAPS = 2
FLAG_MMU = 4                    # MMU and caches on over an identity map
FLAG_HYP_THUMB_EXCEPTIONS = 8   # with FLAG_MMU in HYP mode: HSCTLR.TE set
FLAG_R2_DTB_SIZE = 16           # r2 = the moved devicetree's size

JUNK_RANGES = 8                 # junk ranges the loader's parameter block holds
KERNEL_LOAD_OFFSET = 0x8000
PAGE_DIRECTORY_SIZE = 0x4000
RELOCATION_MARGIN = 0x4000
RELOCATION_PAD = 0x900
BOOT_HEAP_SIZE = 0x10000

# Entry status words.
CPSR_SVC = 0x1d3           # SVC, A, I and F masked
CPSR_SVC_IRQ_ON = 0x153    # SVC, A and F masked, IRQ enabled
CPSR_SVC_NO_MASKS = 0x013  # SVC, nothing masked
CPSR_USR = 0x1d0           # user mode, A, I and F masked
CPSR_HYP = 0x1da           # HYP, A, I and F masked


def subtract(ranges, holes):
    """The parts of the (start, end) ranges outside every hole."""
    for lo, hi in holes:
        parts = []
        for start, end in ranges:
            if hi <= start or end <= lo:
                parts.append((start, end))
                continue
            if start < lo:
                parts.append((start, lo))
            if hi < end:
                parts.append((hi, end))
        ranges = parts
    return ranges


def junk_ranges(image, load, memory_start, keep, bare=True):
    """Where the image writes before it reads, as far as its symbol map
    tells: the memory behind the file (BSS, stack, heap), the page
    directory below the kernel destination and, when the image will move
    itself above the kernel, the memory its copy uses there up to the
    copy's heap end; less the ranges in `keep` (what the loader placed).
    Entered elsewhere than at offset 0 (not `bare`: the hand-over entry),
    only the memory behind the file. None when the image comes without a
    symbol map."""
    syms_path = os.path.splitext(image)[0] + ".syms"
    if not os.path.exists(syms_path):
        return None
    syms = harness.load_symbols(syms_path)
    file_size = os.path.getsize(image)
    behind = syms["__heap_end"][0] - syms["__image_end"][0]
    if memory_start is None:
        memory_start = load & 0xf8000000
    destination = memory_start + KERNEL_LOAD_OFFSET
    ranges = [(load + file_size, load + file_size + behind)]
    if bare:
        ranges.append((destination - PAGE_DIRECTORY_SIZE, destination))
    kernel_end = destination + harness.decompressed_size(image, syms)
    stack_top = load + syms["__stack_top"][0]
    if bare and destination < stack_top + BOOT_HEAP_SIZE + RELOCATION_MARGIN and \
            kernel_end > load + syms["fixup_and_decompress"][0]:
        source = (load + syms["restart_after_relocation"][0]) & ~31
        target = (kernel_end + RELOCATION_PAD) & ~0xff
        ranges.append((kernel_end, target + load + syms["__heap_end"][0] - source))
    ranges = subtract(ranges, keep + [(load, load + file_size)])
    return [((start + 3) & ~3, end & ~3) for start, end in ranges if end - start >= 4]


def run(image, load, *, cpsr=CPSR_SVC, r0=0, r1=0, r2=None, memory=1024,
        dtb="qemu", dtb_dst=None, entry_offset=0, flags=0, hcr=0, hstr=0, hcptr=0,
        machine="virt", cpu="cortex-a15", extra_files=(), extra_args=(),
        timeout=120, stuck_after=None, memory_start=None, junk=True):
    """Boots `image` at `load` through the test loader.

    dtb="qemu" moves QEMU's own devicetree (at RAM start when no -kernel is
    given) to dtb_dst and passes that address in r2 unless r2 is given;
    dtb=None passes no devicetree. flags: FLAG_* above; the HYP trap
    presets hcr, hstr and hcptr are written with FLAG_HYP_TRAPS.
    extra_files: (path, address) pairs placed as they are. stuck_after: seconds after which the pc is read instead of
    waiting for the probe (for runs that must end in a loop).
    junk: fill the memory that the image must write before it reads with
    junk (junk_ranges; memory_start: the start of RAM the image will
    find, when it is not the guess from the load address).
    """
    ram_end = RAM + memory * 0x100000
    loader_base = ram_end - 0x100000
    stage = ram_end - 0x10000000
    size = os.path.getsize(image)
    dtb_src = 0
    if dtb == "qemu":
        dtb_src = RAM
        if dtb_dst is None:
            dtb_dst = ram_end - 0x200000
        if r2 is None:
            r2 = dtb_dst
    ranges = []
    if junk:
        keep = [(loader_base, loader_base + 0x8000), (stage, stage + size)]
        if dtb == "qemu":
            keep.append((dtb_dst, dtb_dst + 0x100000))
        for path, addr in extra_files:
            keep.append((addr, addr + os.path.getsize(path)))
        ranges = junk_ranges(image, load, memory_start, keep, bare=entry_offset == 0) or []
        if len(ranges) > JUNK_RANGES:
            raise ValueError(f"too many junk ranges: {ranges}")
    params = struct.pack("<4sIIIIIIIIIIIIIII", b"TLDR", flags, stage, load, size,
                         dtb_src, dtb_dst or 0, cpsr, r0, r1, r2 or 0,
                         entry_offset, hcr, hstr, hcptr, len(ranges))
    params += b"".join(struct.pack("<II", start, end) for start, end in ranges)
    fd, params_path = tempfile.mkstemp(suffix=".params")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(params)
        args = ["-device", f"loader,file={LOADER_BIN},addr={loader_base:#x},force-raw=on",
                "-device", f"loader,file={params_path},addr={loader_base + 0x1000:#x},force-raw=on",
                "-device", f"loader,file={image},addr={stage:#x},force-raw=on"]
        for path, addr in extra_files:
            args += ["-device", f"loader,file={path},addr={addr:#x},force-raw=on"]
        args += ["-device", f"loader,addr={loader_base:#x},cpu-num=0"]
        args += list(extra_args)
        if stuck_after is not None:
            return harness.run_until_stuck(args, wait=stuck_after, machine=machine,
                                           cpu=cpu, memory=memory)
        return harness.run_qemu(args, timeout=timeout, machine=machine, cpu=cpu, memory=memory)
    finally:
        os.unlink(params_path)


def atag_list(path, mem_start=RAM, mem_size=0x40000000):
    """Writes a minimal tag list: ATAG_CORE, ATAG_MEM, ATAG_NONE."""
    words = [5, 0x54410001, 1, 4096, 0,      # core: flags, page size, root dev
             4, 0x54410002, mem_size, mem_start,
             0, 0]
    with open(path, "wb") as f:
        f.write(struct.pack(f"<{len(words)}I", *words))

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

# Entry status words.
CPSR_SVC = 0x1d3           # SVC, A, I and F masked
CPSR_SVC_IRQ_ON = 0x153    # SVC, A and F masked, IRQ enabled
CPSR_SVC_NO_MASKS = 0x013  # SVC, nothing masked
CPSR_USR = 0x1d0           # user mode, A, I and F masked
CPSR_HYP = 0x1da           # HYP, A, I and F masked


def run(image, load, *, cpsr=CPSR_SVC, r0=0, r1=0, r2=None, memory=1024,
        dtb="qemu", dtb_dst=None, entry_offset=0, flags=0, hcr=0, hstr=0, hcptr=0,
        machine="virt", cpu="cortex-a15", extra_files=(), extra_args=(),
        timeout=120, stuck_after=None):
    """Boots `image` at `load` through the test loader.

    dtb="qemu" moves QEMU's own devicetree (at RAM start when no -kernel is
    given) to dtb_dst and passes that address in r2 unless r2 is given;
    dtb=None passes no devicetree. flags: FLAG_* above; the HYP trap
    presets hcr, hstr and hcptr are written with FLAG_HYP_TRAPS.
    extra_files: (path, address) pairs placed as they are. stuck_after: seconds after which the pc is read instead of
    waiting for the probe (for runs that must end in a loop).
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
    params = struct.pack("<4sIIIIIIIIIIIIII", b"TLDR", flags, stage, load, size,
                         dtb_src, dtb_dst or 0, cpsr, r0, r1, r2 or 0,
                         entry_offset, hcr, hstr, hcptr)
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

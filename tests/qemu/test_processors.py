"""Every processor family that QEMU emulates, booted from the same image.

Through QEMU's own -kernel loader each board's processor takes its row of
processor_cache_table, decompresses with the caches on where the row has
an enable routine and enters the probe kernel with MMU and data cache off.
The legacy boards hand over a tag list at RAM + 0x100 and their machine
number in r1; virt hands over its devicetree. The image lies at
RAM + 0x10000, so probe-4m overlaps the kernel destination and relocates
first; the page directory lies at RAM + 0x4000 and its cacheable window
starts at RAM.

Some cases start the image through QEMU's generic loader instead, from a
small trampoline that sets r1 and r2: an image whose running code lies
outside the window (the devicetree's only bank ends below it), an image
at a 128 MiB boundary, whose caches wait until the BSS is cleared, and
the ARM926 with alignment checking on (SCTLR.A), where any unaligned
access of the boot path faults instead of rotating silently.
"""
import os
import shutil
import struct
import tempfile
import unittest
from collections import namedtuple

import fdt
import harness
import loader

IMAGES = os.environ["TOVAK_IMAGES"]
NAMES = ("probe-tiny", "probe-4m")

SCTLR_A = 0x2
SCTLR_W = 0x8
SCTLR_I = 0x1000
SECTION_FULL_ACCESS = 0xc00
WINDOW_ARMV7 = 0x0e   # normal write-back memory, executable
WINDOW_ARMV4 = 0x1e   # bufferable, cacheable, bit 4 set
# The domain access control the enable routines leave: domain 0 a client
# (enable_caches_armv7 with a VMSA), all domains manager (enable_mmu_common).
DACR = {WINDOW_ARMV7: 0xfffffffd, WINDOW_ARMV4: 0xffffffff}
TAGS = 0x100          # QEMU's tag list, from the start of RAM

# window: cache bits of the page directory's window, None when the row
# builds no directory; clears_w: the row's disable routine clears SCTLR.W
# (on the others it reads as one).
Board = namedtuple("Board", "machine cpu memory ram r1 r2 midr row window clears_w")
BOARDS = [
    Board("virt", "cortex-a15", 512, 0x40000000, 0xffffffff, 0x48000000, 0x414fc0f0, 17,
          WINDOW_ARMV7, False),
    Board("virt", "cortex-a7", 512, 0x40000000, 0xffffffff, 0x48000000, 0x410fc075, 17,
          WINDOW_ARMV7, False),
    Board("vexpress-a9", None, 512, 0x60000000, 0x8e0, 0x60000000 + TAGS, 0x410fc090, 17,
          WINDOW_ARMV7, False),
    Board("realview-pb-a8", None, 256, 0x70000000, 0x769, 0x70000000 + TAGS, 0x410fc080, 17,
          WINDOW_ARMV7, False),
    # ARMv6 cores that report the CPUID scheme take the ARMv7 row; the
    # ARM1176 cleans its whole data cache (ID_MMFR1 says it can).
    Board("realview-eb-mpcore", None, 256, 0, 0x33b, TAGS, 0x410fb022, 17, WINDOW_ARMV7, False),
    Board("realview-eb", "arm1176", 256, 0, 0x33b, TAGS, 0x410fb767, 17, WINDOW_ARMV7, False),
    # ARMv7 with a protection unit (no VMSA): caches on, no table.
    Board("realview-eb", "cortex-r5", 256, 0, 0x33b, TAGS, 0x411fc153, 17, None, False),
    Board("realview-eb", "arm1136", 256, 0, 0x33b, TAGS, 0x4117b363, 16, WINDOW_ARMV4, True),
    Board("realview-eb", "arm1026", 256, 0, 0x33b, TAGS, 0x4106a262, 15, WINDOW_ARMV4, True),
    Board("mainstone", None, 64, 0xa0000000, 0x196, 0xa0000000 + TAGS, 0x69054117, 14,
          WINDOW_ARMV4, True),
    Board("cheetah", None, 32, 0x10000000, 0x331, 0x10000000 + TAGS, 0x54029252, 13,
          WINDOW_ARMV4, True),
    Board("collie", None, 512, 0xc0000000, 0x208, 0xc0000000 + TAGS, 0x6901b119, 8,
          WINDOW_ARMV4, True),
    Board("realview-eb", "sa1100", 256, 0, 0x33b, TAGS, 0x4401a11b, 7, WINDOW_ARMV4, True),
    Board("versatilepb", None, 256, 0, 0x183, TAGS, 0x41069265, 5, WINDOW_ARMV4, True),
    # ARM946E-S: one protection region over 4 GiB, no table.
    Board("realview-eb", "arm946", 256, 0, 0x33b, TAGS, 0x41059461, 4, None, True),
]
VIRT_A15 = BOARDS[0]
COLLIE = next(b for b in BOARDS if b.machine == "collie")
ARM926 = next(b for b in BOARDS if b.machine == "versatilepb")


def image(name):
    return os.path.join(IMAGES, name + ".img")


class Processors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check_boot(self, run, board, *, memory_start, r1, r2, window_run=None):
        """The kernel-entry state, the processor, and what the row's enable
        routine left: the I-cache on and, for rows with an MMU, the page
        directory with its window from memory_start and, outside it, only
        the two sections from window_run (None: the image ran inside)."""
        harness.check_kernel_entry(self, run, pc=memory_start + 0x8000, r1=r1, r2=r2)
        rep = run.report
        self.assertEqual(rep["midr"], board.midr, f"processor of row {board.row}")
        self.assertTrue(rep["sctlr"] & SCTLR_I, "the enable routine switched the I-cache on")
        if board.clears_w:
            self.assertEqual(rep["sctlr"] & SCTLR_W, 0, "write buffer off")
        if board.window is None:
            self.assertEqual(rep["pgdok"], 0, "this row builds no page directory")
            return
        self.assertEqual(rep["dacr"], DACR[board.window], "domain access control")
        self.assertEqual(rep["pgdok"], 1, f"page directory malformed: {rep}")
        self.assertEqual(rep["pgd"], memory_start | SECTION_FULL_ACCESS | board.window,
                         "first window section")
        self.assertEqual(rep["pgdrun"], window_run, "cacheable sections outside the window")
        self.assertEqual(rep["pgdruns"], 0 if window_run is None else 2)

    def test_every_family_through_kernel_loader(self):
        for board in BOARDS:
            for name in NAMES:
                with self.subTest(machine=board.machine, cpu=board.cpu, row=board.row, image=name):
                    run = harness.run_qemu(["-kernel", image(name)], machine=board.machine,
                                           cpu=board.cpu, memory=board.memory, timeout=20)
                    self.check_boot(run, board, memory_start=board.ram, r1=board.r1, r2=board.r2)

    def boot_at(self, board, name, load, r2, blob=None, r1=0, alignment_check=False):
        """Starts the image at load through a trampoline at the top of RAM
        that enters it with r1 and r2, with SCTLR.A set when
        alignment_check; blob (a devicetree or tag list) is placed at r2."""
        top = board.ram + board.memory * 0x100000
        tramp_addr = top - 0x100000
        tramp = os.path.join(self.tmp, f"tramp-{load:x}-{int(alignment_check)}.bin")
        with open(tramp, "wb") as f:
            f.write(struct.pack("<10I",
                                0xe59f2014,   # ldr r2, [pc, #20]
                                0xe59f3014,   # ldr r3, [pc, #20]
                                0xe59f1014,   # ldr r1, [pc, #20]
                                0xee110f10,   # mrc p15, 0, r0, c1, c0, 0 (SCTLR)
                                0xe3800002 if alignment_check else 0xe1a00000,  # orr r0, #A
                                0xee010f10,   # mcr p15, 0, r0, c1, c0, 0
                                0xe1a0f003,   # mov pc, r3
                                r2, load, r1))
        args = ["-device", f"loader,file={image(name)},addr={load:#x},force-raw=on",
                "-device", f"loader,file={tramp},addr={tramp_addr:#x},force-raw=on",
                "-device", f"loader,addr={tramp_addr:#x},cpu-num=0"]
        if blob:
            args += ["-device", f"loader,file={blob},addr={r2:#x},force-raw=on"]
        return harness.run_qemu(args, machine=board.machine, cpu=board.cpu,
                                memory=board.memory, timeout=20)

    def devicetree(self, bank_start, bank_size):
        """A devicetree with one memory bank and nothing else."""
        return fdt.compile_source("/dts-v1/;\n/ {\n\t#address-cells = <1>;\n\t#size-cells = <1>;\n"
                                  f"\tmemory@{bank_start:x} {{\n\t\tdevice_type = \"memory\";\n"
                                  f"\t\treg = <{bank_start:#x} {bank_size:#x}>;\n\t}};\n}};\n",
                                  os.path.join(self.tmp, f"bank-{bank_start:x}.dtb"))

    def test_running_code_outside_window(self):
        # The bank covers the first 256 MiB of RAM; the image runs 1 MiB
        # above it, where RAM goes on but the devicetree does not: memory
        # start is the bank start, the window ends below the image, and
        # only the sections of the code that builds the table (and the
        # next) are cacheable there. On ARMv7 everything else outside the
        # window is execute-never, so the boot only gets through when
        # those two sections are executable.
        for board in (VIRT_A15, COLLIE):
            dtb = self.devicetree(board.ram, 0x10000000)
            load = board.ram + 0x10100000
            r2 = board.ram + board.memory * 0x100000 - 0x200000
            for name in NAMES:
                with self.subTest(machine=board.machine, image=name):
                    syms = harness.load_symbols(os.path.join(IMAGES, name + ".syms"))
                    builder = load + syms["build_section_page_table"][0]
                    run = self.boot_at(board, name, load, r2, dtb)
                    self.check_boot(run, board, memory_start=board.ram, r1=0, r2=r2,
                                    window_run=builder & ~0xfffff)
                    self.assertEqual(run.report["dtmagic"], 0xd00dfeed)

    def test_caches_deferred_until_bss_cleared(self):
        # At a 128 MiB boundary without a devicetree the destination lies
        # 0x8000 above the image, inside the image's BSS, stack and heap:
        # the caches go on only after the relocation and the BSS
        # clearing, with the table built from the relocated copy.
        for board in (VIRT_A15, COLLIE):
            load = board.ram + 0x08000000
            for name in NAMES:
                with self.subTest(machine=board.machine, image=name):
                    run = self.boot_at(board, name, load, 0)
                    self.check_boot(run, board, memory_start=load, r1=0, r2=0)

    def test_arm926_with_alignment_checking(self):
        # On ARMv4 and ARMv5 an unaligned word load rotates its data instead
        # of faulting, and the Cortex-A boards handle it: only alignment
        # checking shows one. SCTLR.A stays set through the boot path (no
        # routine of its row touches it), so it is still set at the kernel.
        board = ARM926
        tags = os.path.join(self.tmp, "arm926-tags")
        loader.atag_list(tags, mem_start=board.ram, mem_size=board.memory * 0x100000)
        for name in NAMES:
            with self.subTest(image=name):
                run = self.boot_at(board, name, board.ram + 0x10000, board.r2, tags,
                                   r1=board.r1, alignment_check=True)
                self.check_boot(run, board, memory_start=board.ram, r1=board.r1, r2=board.r2)
                self.assertTrue(run.report["sctlr"] & SCTLR_A, "alignment checking on throughout")


if __name__ == "__main__":
    unittest.main()

"""Entry in HYP mode (virt,virtualization=on) and the HYP stub.

Booted through QEMU's -kernel, the test loader and U-Boot's bootz, an image
entered in HYP mode must enter the kernel in HYP mode with the HYP MMU and
data cache off, no traps left and HVBAR at kernel_entry_hyp_vectors: the
copy's when the image relocated itself (copy of X = X - S + T), the
original's otherwise. The stub's calls are driven directly by the program
tests/loader/hyp_calls.S against a loaded image."""
import os
import re
import struct
import tempfile
import unittest

import harness
import loader
import test_uboot

IMAGES = os.environ["TOVAK_IMAGES"]
TARGET_BUILD = os.environ["TOVAK_TARGET_BUILD"]
HYP_CALLS_BIN = os.path.join(TARGET_BUILD, "hyp_calls.bin")

RAM = 0x40000000
KERNEL_LOAD_OFFSET = 0x8000
GUESS_MASK = 0xf8000000
RELOCATION_PAD = 0x900
HEAP_END_MARGIN = 0x10000 + 0x4000      # boot_heap, then 16 KiB
HYP_MACHINE = "virt,virtualization=on"
HVC_IMM0 = 0xe1400070                   # hvc #0 (A32)
BAD_CALL_RESULT = 0x0badca11


def image(name):
    return os.path.join(IMAGES, name + ".img")


def symbols(name):
    return harness.load_symbols(os.path.join(IMAGES, name + ".syms"))


def expected_hyp_vectors(name, load, kdest):
    """Run-time kernel_entry_hyp_vectors for `name` loaded at `load` with the
    kernel at kdest, and whether the image relocates."""
    syms = symbols(name)
    size = harness.decompressed_size(image(name), syms)
    vectors = load + syms["kernel_entry_hyp_vectors"][0]
    stack_top = load + syms["__stack_top"][0]
    relocates = (kdest < stack_top + HEAP_END_MARGIN
                 and kdest + size > load + syms["fixup_and_decompress"][0])
    if not relocates:
        return vectors, False
    target = (kdest + size + RELOCATION_PAD) & ~0xff
    source = (load + syms["restart_after_relocation"][0]) & ~31
    return vectors - source + target, True


def check_hyp_kernel_entry(test, run, *, pc, r1, r2, vectors):
    harness.check_kernel_entry(test, run, pc=pc, r1=r1, r2=r2, mode=harness.PSR_MODE_HYP)
    rep = run.report
    test.assertEqual(rep["hsctlr"] & (harness.SCTLR_M | harness.SCTLR_C), 0,
                     "HYP MMU and data cache off")
    test.assertEqual(rep["hvbar"], vectors, "HVBAR at kernel_entry_hyp_vectors")
    test.assertEqual((rep["hcr"], rep["hstr"], rep["hcptr"]), (0, 0, 0), "no HYP traps left")


class HypEntry(unittest.TestCase):
    def test_qemu_kernel_loader(self):
        # -kernel: the image at RAM + 0x10000, the kernel at RAM + 0x8000:
        # every kernel but the tiny one makes the image relocate. With
        # GICv3 the stub also enables the GIC system-register interface.
        load, kdest = RAM + 0x10000, RAM + KERNEL_LOAD_OFFSET
        for name, gic, relocates in (("probe-tiny", 2, False), ("probe-4m", 2, True),
                                     ("probe-40m", 2, True), ("probe-4m", 3, True)):
            with self.subTest(image=name, gic=gic):
                vectors, moves = expected_hyp_vectors(name, load, kdest)
                self.assertEqual(moves, relocates)
                run = harness.run_qemu(["-kernel", image(name)],
                                       machine=f"{HYP_MACHINE},gic-version={gic}")
                check_hyp_kernel_entry(self, run, pc=kdest, r1=0xffffffff,
                                       r2=RAM + 0x08000000, vectors=vectors)

    def test_test_loader_clears_preset_traps(self):
        # The loader leaves HCR, HSTR and HCPTR traps behind; the stub must
        # clear them, with and without a relocation.
        memory_start = 0x48000000
        kdest = memory_start + KERNEL_LOAD_OFFSET
        syms = symbols("probe-4m")
        size = harness.decompressed_size(image("probe-4m"), syms)
        high = (kdest + size - syms["fixup_and_decompress"][0] + 31) & ~31
        for load, relocates in ((memory_start + 0x100000, True), (high, False)):
            with self.subTest(load=hex(load)):
                vectors, moves = expected_hyp_vectors("probe-4m", load, kdest)
                self.assertEqual(moves, relocates)
                run = loader.run(image("probe-4m"), load, cpsr=loader.CPSR_HYP,
                                 machine=HYP_MACHINE, r1=0x1234,
                                 flags=loader.FLAG_HYP_TRAPS, hcr=0x00086000,
                                 hstr=0x00008000, hcptr=0x00000c00)
                check_hyp_kernel_entry(self, run, pc=kdest, r1=0x1234,
                                       r2=run.report["r2"] if run.report else None,
                                       vectors=vectors)


class UBootHyp(unittest.TestCase):
    setUpClass = classmethod(test_uboot.UBootBootz.setUpClass.__func__)
    tearDownClass = classmethod(test_uboot.UBootBootz.tearDownClass.__func__)

    def bootz(self, path, load):
        # Entry in HYP mode needs the virtualization extensions.
        return test_uboot.UBootBootz.bootz(self, path, load, machine=HYP_MACHINE)

    def test_bootz_in_hyp_mode(self):
        # At RAM + 0x8000 the kernel's destination is the image itself: the
        # image relocates. High enough (rounded up to 32 bytes, as HYP entry
        # wants), the kernel ends below fixup_and_decompress: it stays.
        syms = symbols("probe-4m")
        size = harness.decompressed_size(image("probe-4m"), syms)
        high = (0x48008000 + size - syms["fixup_and_decompress"][0] + 31) & ~31
        for name, load, relocates in (("probe-tiny", RAM + KERNEL_LOAD_OFFSET, False),
                                      ("probe-4m", RAM + KERNEL_LOAD_OFFSET, True),
                                      ("probe-4m", high, False)):
            with self.subTest(image=name, load=hex(load)):
                kdest = test_uboot.kernel_destination(load)
                vectors, moves = expected_hyp_vectors(name, load, kdest)
                self.assertEqual(moves, relocates)
                boot = self.bootz(image(name), load)
                check_hyp_kernel_entry(self, boot.run, pc=kdest, r1=0, r2=boot.fdt,
                                       vectors=vectors)
                self.assertEqual(boot.run.report["dtmagic"], 0xd00dfeed)


HYPCALLS_REPORT = re.compile(r"^TOVAK-HYPCALLS (.*)$", re.M)
CALLS_BASE = 0x7ff00000       # the program, its parameters at + 0x1000
IMAGE_A = 0x44000000          # the image whose stub is installed
IMAGE_B = 0x45000000          # its copy, whose stub table call 0 installs
FLAG_SPIN = 1


def run_hyp_calls(name, gic, spin=False):
    """Runs tests/loader/hyp_calls.S against `name`; returns (status, report
    dict or None, output), or with spin=True the pc it ends at."""
    syms = symbols(name)
    params = struct.pack("<4sIIIIIII", b"THYP", FLAG_SPIN if spin else 0, IMAGE_A, IMAGE_B,
                         syms["install_hyp_stub"][0], syms["stub_hyp_vector_table"][0],
                         syms["hvc_set_vector_base"][0], syms["hvc_jump_in_hyp"][0])
    with tempfile.TemporaryDirectory() as tmp:
        params_path = os.path.join(tmp, "params")
        with open(params_path, "wb") as f:
            f.write(params)
        args = ["-device", f"loader,file={HYP_CALLS_BIN},addr={CALLS_BASE:#x},force-raw=on",
                "-device", f"loader,file={params_path},addr={CALLS_BASE + 0x1000:#x},force-raw=on",
                "-device", f"loader,file={image(name)},addr={IMAGE_A:#x},force-raw=on",
                "-device", f"loader,file={image(name)},addr={IMAGE_B:#x},force-raw=on",
                "-device", f"loader,addr={CALLS_BASE:#x},cpu-num=0"]
        machine = f"{HYP_MACHINE},gic-version={gic}"
        if spin:
            return harness.run_until_stuck(args, wait=2.0, machine=machine, memory=1024)[0]
        run = harness.run_qemu(args, timeout=30, machine=machine, memory=1024)
    m = HYPCALLS_REPORT.search(run.output)
    report = None
    if m:
        report = {}
        for item in m.group(1).split():
            key, _, value = item.partition("=")
            report[key] = None if value == "-" else int(value, 16)
    return run.status, report, run.output


def hvc_return_address(name, routine):
    """The address after the HVC instruction inside `routine` (offset)."""
    syms = symbols(name)
    start, size = syms[routine]
    with open(image(name), "rb") as f:
        f.seek(start)
        words = struct.unpack(f"<{size // 4}I", f.read(size))
    return start + 4 * words.index(HVC_IMM0) + 4


class HypStubCalls(unittest.TestCase):
    def test_install_and_calls(self):
        name = "probe-tiny"
        syms = symbols(name)
        stub_a = IMAGE_A + syms["stub_hyp_vector_table"][0]
        stub_b = IMAGE_B + syms["stub_hyp_vector_table"][0]
        for gic in (2, 3):
            with self.subTest(gic=gic):
                status, rep, out = run_hyp_calls(name, gic)
                self.assertIsNotNone(rep, f"no report: {out[-2000:]}")
                self.assertIsNone(rep["fault"], "exception in HYP mode (vector offset, "
                                  "address << 8)")
                self.assertEqual(status, 0)

                # install_hyp_stub changes only r4 (the mode field) and, in
                # HYP mode, r7.
                self.assertEqual((rep["svc_r4"], rep["svc_changed"]), (0x13, 0))
                self.assertEqual((rep["hyp_r4"], rep["hyp_changed"]), (0x1a, 0))

                # What it leaves in HYP mode, against what the presets set.
                self.assertEqual(rep["hvbar"], stub_a)
                for reg in ("hcr", "hcptr", "hstr", "hsctlr"):
                    self.assertNotEqual(rep[reg + "0"], 0, f"{reg} preset did not take")
                    self.assertEqual(rep[reg], 0, reg)
                self.assertNotEqual(rep["hdcr0"] & ~0x1f, 0)
                self.assertEqual(rep["hdcr"], rep["hdcr0"] & 0x1f, "HDCR: only HPMN kept")
                sctlr = (rep["sctlr0"] | 0x20) & ~0x00180180
                self.assertNotEqual(sctlr, rep["sctlr0"])
                self.assertEqual(rep["sctlr"], sctlr,
                                 "SCTLR: CP15BEN set, ITD, SED, WXN, UWXN clear")
                self.assertNotEqual(rep["vpidr0"], rep["midr"])
                self.assertEqual((rep["vpidr"], rep["vmpidr"]), (rep["midr"], rep["mpidr"]))
                if gic == 3:
                    self.assertNotEqual(rep["pfr1"] >> 28, 0)
                    self.assertEqual(rep["icchsre"] & 0x9, 0x9, "ICC_HSRE.SRE and Enable")
                    self.assertEqual((rep["ichhcr0"], rep["ichhcr"]), (1, 0))
                else:
                    # No GIC system registers: touching one would have
                    # faulted into the program's own vectors.
                    self.assertEqual(rep["pfr1"] >> 28, 0)

                # Calls other than 0 and 1: 0x0badca11, nothing else changed.
                self.assertEqual((rep["bad2"], rep["bad3"], rep["badm1"]), (BAD_CALL_RESULT,) * 3)
                self.assertEqual(rep["bad_changed"], 0, "registers changed by the call")
                self.assertEqual(rep["bad_flags"], 0, "flags changed by the call")
                # Call 0 with the copy's stub table: result 0.
                self.assertEqual((rep["set_r0"], rep["set_changed"]), (0, 0))
                # Call 1 through the copy's table: continues in HYP mode, in
                # Thumb state, with the exception return registers as the
                # HVC in hvc_jump_in_hyp left them.
                self.assertEqual(rep["jump_hvbar"], stub_b)
                self.assertEqual(rep["jump_cpsr"] & 0x1f, 0x1a)
                self.assertEqual(rep["jump_thumb"], 0x8b, "not running in Thumb state")
                self.assertEqual(rep["jump_elr"],
                                 IMAGE_A + hvc_return_address(name, "hvc_jump_in_hyp"))
                self.assertEqual(rep["jump_spsr"] & 0x1f, 0x13)

    def test_hvc_in_hyp_mode_spins_in_the_stub_table(self):
        pc = run_hyp_calls("probe-tiny", 2, spin=True)
        self.assertEqual(pc, IMAGE_B + symbols("probe-tiny")["stub_hyp_vector_table"][0] + 0x08)


if __name__ == "__main__":
    unittest.main()

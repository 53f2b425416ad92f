"""Booting the images through U-Boot's `bootz` on virt.

U-Boot reads a fixed flash environment whose bootcmd sources a script at
SCRIPT_ADDR; every boot writes its own script. bootz enters the image in
place with r0 = 0, r1 = the machine id (0 unless machid is set) and r2 = the
devicetree it is given, here U-Boot's own tree at ${fdtcontroladdr}, which the
script prints so the test knows the value r2 must carry.

Besides the probe's report, each boot records QEMU's translation log (-d
in_asm) over the RAM the image uses: the order in which code of the image
is first executed shows whether the caches went on before
restart_after_relocation (at once) and whether the copy above the kernel ran.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

IMAGES = os.environ["TOVAK_IMAGES"]
KERNELS = os.path.join(IMAGES, "..", "kernels")

RAM = 0x40000000
KERNEL_LOAD_OFFSET = 0x8000
GUESS_MASK = 0xf8000000
RELOCATION_PAD = 0x900
SCRIPT_ADDR = 0x4f000000
# Without -kernel QEMU keeps its devicetree in [RAM, RAM + 1 MiB) as a ROM
# region; an image meant to lie there is staged higher and copied by U-Boot.
QEMU_DTB_END = RAM + 0x100000
STAGING_ADDR = 0x48000000
# Everything the image runs, its copy included, lies below the script.
TRACE_RANGE = f"{RAM:#x}..{SCRIPT_ADDR - 1:#x}"

FDT_LINE = re.compile(r"^TOVAK-FDT=([0-9a-fA-F]+)\s*$", re.M)
REFUSED_LINE = re.compile(r"^BOOTZ_FAILED\s*$", re.M)
TRACE_LINE = re.compile(r"^0x([0-9a-f]{8}):", re.M)


def image_path(name):
    return os.path.join(IMAGES, name + ".img")


def symbols(name):
    return harness.load_symbols(os.path.join(IMAGES, name + ".syms"))


def kernel_destination(load):
    return (load & GUESS_MASK) + KERNEL_LOAD_OFFSET


def relocation_delta(syms, load, size):
    """T - S of the relocation rule for an image running at `load`."""
    kdest = kernel_destination(load)
    target = (kdest + size + RELOCATION_PAD) & ~0xff
    source = (load + syms["restart_after_relocation"][0]) & ~31
    return target - source


class Boot:
    def __init__(self, run, fdt, executed):
        self.run = run
        self.fdt = fdt
        # Addresses of image code in the order QEMU first translated them,
        # up to the kernel entry (the kernel may run at the image's old place).
        self.executed = executed


class UBootBootz(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tovak-uboot-")
        env_txt = os.path.join(cls.tmp, "env.txt")
        cls.env_img = os.path.join(cls.tmp, "env.img")
        with open(env_txt, "w") as f:
            f.write(f"bootdelay=0\nbootcmd=source {SCRIPT_ADDR:#x}\n")
        subprocess.run(["mkenvimage", "-s", "0x40000", "-o", cls.env_img, env_txt],
                       check=True, capture_output=True)
        # The second flash bank is 64 MiB; the environment sits at its start.
        os.truncate(cls.env_img, 64 << 20)
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def bootz(self, path, load, machid=None, machine="virt"):
        """Boots `path` at `load` through bootz; fails the test when U-Boot
        refuses it. Returns a Boot."""
        type(self).count += 1
        work = os.path.join(self.tmp, f"boot{self.count}")
        os.mkdir(work)
        size = os.path.getsize(path)
        lines = ["setenv fdt_high 0xffffffff"]
        if machid is not None:
            lines.append(f"setenv machid {machid:#x}")
        if load < QEMU_DTB_END:
            place = STAGING_ADDR
            lines.append(f"cp.l {STAGING_ADDR:#x} {load:#x} {(size + 3) // 4:#x}")
        else:
            place = load
        lines += ["echo TOVAK-FDT=${fdtcontroladdr}",
                  f"bootz {load:#x} - ${{fdtcontroladdr}}",
                  "echo BOOTZ_FAILED",
                  "poweroff"]
        cmd = os.path.join(work, "boot.cmd")
        scr = os.path.join(work, "boot.scr")
        with open(cmd, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run(["mkimage", "-A", "arm", "-O", "linux", "-T", "script", "-C", "none",
                        "-d", cmd, scr], check=True, capture_output=True)
        trace = os.path.join(work, "trace.log")
        run = harness.run_qemu([
            "-bios", harness.UBOOT,
            "-drive", f"if=pflash,unit=1,format=raw,file={self.env_img},readonly=on",
            "-device", f"loader,file={scr},addr={SCRIPT_ADDR:#x},force-raw=on",
            "-device", f"loader,file={path},addr={place:#x},force-raw=on",
            "-d", "in_asm", "-dfilter", TRACE_RANGE, "-D", trace], machine=machine, timeout=120)

        if REFUSED_LINE.search(run.output):
            self.fail(f"U-Boot refused the image {os.path.basename(path)} at {load:#x} "
                      f"(bootz returned):\n{run.output[-1500:]}")
        m = FDT_LINE.search(run.output)
        self.assertIsNotNone(m, f"the boot script did not run: {run}")
        with open(trace) as f:
            executed = [int(a, 16) for a in TRACE_LINE.findall(f.read())]
        shutil.rmtree(work, ignore_errors=True)
        return Boot(run, int(m.group(1), 16), executed)

    def check_boot(self, name, load, relocates, machid=None):
        syms = symbols(name)
        size = harness.decompressed_size(image_path(name), syms)
        kdest = kernel_destination(load)
        boot = self.bootz(image_path(name), load, machid)

        harness.check_kernel_entry(self, boot.run, pc=kdest, r1=machid or 0, r2=boot.fdt)
        self.assertEqual(boot.run.report["dtmagic"], 0xd00dfeed)
        self.assertEqual(boot.run.report["size"], os.path.getsize(os.path.join(KERNELS, name + ".bin")))
        self.assertEqual(size, boot.run.report["size"])

        def at(symbol, delta=0):
            return load + syms[symbol][0] + delta

        delta = relocation_delta(syms, load, size)
        entries = {at("jump_to_kernel"), at("jump_to_kernel", delta)}
        executed = boot.executed
        cut = next((i for i, a in enumerate(executed) if a in entries), None)
        self.assertIsNotNone(cut, "jump_to_kernel never ran")
        executed = executed[:cut + 1]

        def first(address):
            return executed.index(address) if address in executed else None

        # Caches at once: the destination lies at or below the deciding code,
        # so enable_caches runs before restart_after_relocation.
        self.assertLessEqual(kdest, at("cache_decision"))
        enable = [i for i in (first(at("enable_caches")), first(at("enable_caches", delta)))
                  if i is not None]
        restart = first(at("restart_after_relocation"))
        self.assertTrue(enable, "enable_caches never ran")
        self.assertIsNotNone(restart, "restart_after_relocation never ran")
        self.assertLess(min(enable), restart, "caches not switched on at once")

        # A relocating image never runs its own fixup_and_decompress, only
        # the copy's (which lies more than 0x800 bytes higher, so no code of
        # the copy can sit at the original's address).
        fixup = first(at("fixup_and_decompress"))
        if relocates:
            copy_restart = first(at("restart_after_relocation", delta))
            copy_fixup = first(at("fixup_and_decompress", delta))
            self.assertIsNone(fixup, "fixup_and_decompress ran in the original image")
            self.assertIsNotNone(copy_restart, "the copy above the kernel never ran")
            self.assertIsNotNone(copy_fixup, "the copy never reached fixup_and_decompress")
            self.assertLess(restart, copy_restart)
            self.assertLess(copy_restart, copy_fixup)
        else:
            self.assertIsNotNone(fixup, "the image relocated: fixup_and_decompress never ran in place")

    def test_at_ram_start_plus_0x8000(self):
        # The kernel destination is the load address itself: the caches go on
        # at once and every kernel but the tiny one forces the relocation.
        load = RAM + KERNEL_LOAD_OFFSET
        for name, relocates in (("probe-tiny", False), ("probe-4m", True), ("probe-40m", True)):
            for machid in (None, 0x1234):
                if name == "probe-40m" and machid is None:
                    continue
                with self.subTest(image=name, machid=machid):
                    self.check_boot(name, load, relocates, machid)

    def test_high_enough_for_no_relocation(self):
        # Base 0x48000000, destination 0x48008000. At the lowest load address
        # with destination + size <= fixup_and_decompress the kernel ends
        # exactly where that routine begins, and nothing moves; one word lower
        # the kernel would reach it and the image relocates.
        for name in ("probe-4m", "probe-40m"):
            syms = symbols(name)
            size = harness.decompressed_size(image_path(name), syms)
            lowest = 0x48008000 + size - syms["fixup_and_decompress"][0]
            self.assertEqual(lowest % 4, 0)
            for load, relocates in ((lowest, False), (lowest - 4, True)):
                with self.subTest(image=name, load=hex(load)):
                    self.check_boot(name, load, relocates, machid=0x1234)

    def test_refused_image_fails_the_boot(self):
        # A boot header without its magic is refused by bootz; the helper
        # must turn that into a failure, never into a silent pass.
        bad = os.path.join(self.tmp, "bad-magic.img")
        with open(image_path("probe-tiny"), "rb") as f:
            data = bytearray(f.read())
        data[0x24:0x28] = b"\0\0\0\0"
        with open(bad, "wb") as f:
            f.write(data)
        with self.assertRaisesRegex(AssertionError, "U-Boot refused the image"):
            self.bootz(bad, 0x48008000)


if __name__ == "__main__":
    unittest.main()

"""One image file, every loader: the build's own image (build/tovak-boot.img
around the default probe kernel) boots its kernel through QEMU's -kernel
loader, U-Boot bootz, EDK2 and U-Boot bootefi in SVC and HYP mode."""
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
import uefi

IMAGE = os.environ.get("TOVAK_MAIN_IMAGE", "")
RAM = 0x40000000
UBOOT_STAGE = 0x48000000


def uboot_args(tmp, bootcmd, bootargs=""):
    flash = uefi.uboot_flash(tmp, bootcmd, bootargs)
    return ["-bios", harness.UBOOT, "-drive", f"if=pflash,format=raw,unit=1,file={flash}",
            "-device", f"loader,file={IMAGE},addr={UBOOT_STAGE:#x},force-raw=on"]


@unittest.skipUnless(os.environ.get("TOVAK_MAIN_IS_PROBE") == "1",
                     "the image carries a kernel of its own (-DKERNEL), not the probe")
class OneImageEveryLoader(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def check(self, run, *, r1, firmware, mode=harness.PSR_MODE_SVC, pc=None):
        self.assertIsNotNone(run.report, f"no probe report: {run}")
        rep = run.report
        self.assertEqual(run.status, 0, f"probe status: {run}")
        self.assertEqual(rep["crc"], "ok")
        self.assertEqual(rep["r0"], 0)
        self.assertEqual(rep["r1"], r1)
        self.assertEqual(rep["dtmagic"], 0xd00dfeed, "r2 must be a devicetree")
        self.assertEqual(rep["cpsr"] & harness.PSR_MODE_MASK, mode)
        self.assertEqual(rep["sctlr"] & (harness.SCTLR_M | harness.SCTLR_C), 0)
        if mode == harness.PSR_MODE_HYP:
            self.assertEqual(rep["hsctlr"] & (harness.SCTLR_M | harness.SCTLR_C), 0)
        if firmware:
            self.assertEqual(rep["pc"] & 0x1fffff, 0x8000, "2 MiB-aligned base + 0x8000")
        else:
            self.assertEqual(rep["pc"], pc)

    def test_bare_loaders(self):
        with self.subTest("QEMU -kernel"):
            run = harness.run_qemu(["-kernel", IMAGE])
            self.check(run, r1=0xffffffff, firmware=False, pc=RAM + 0x8000)
        with self.subTest("U-Boot bootz"):
            size = os.path.getsize(IMAGE)
            cmd = (f"setenv fdt_high 0xffffffff; cp.b {UBOOT_STAGE:#x} {RAM + 0x8000:#x} {size:#x}; "
                   f"bootz {RAM + 0x8000:#x} - ${{fdtcontroladdr}}; echo BOOTZ_FAILED; poweroff")
            run = harness.run_qemu(uboot_args(self.tmp, cmd), timeout=120)
            self.assertNotIn("BOOTZ_FAILED", run.output)
            self.check(run, r1=0, firmware=False, pc=RAM + 0x8000)

    def test_firmware(self):
        with self.subTest("EDK2"):
            vars_file = os.path.join(self.tmp, "vars.fd")
            shutil.copyfile(uefi.AAVMF_VARS, vars_file)
            run = harness.run_qemu(["-no-reboot", "-net", "none"]
                                   + uefi.edk2_args(vars_file, IMAGE, "one image"),
                                   memory=1024, timeout=120)
            self.check(run, r1=0xffffffff, firmware=True)
            self.assertIn("EFI stub: Booting Tovak Kernel...", run.output)
        size = os.path.getsize(IMAGE)
        for label, machine, mode in (("U-Boot bootefi, SVC", "virt", harness.PSR_MODE_SVC),
                                     ("U-Boot bootefi, HYP", "virt,virtualization=on",
                                      harness.PSR_MODE_HYP)):
            with self.subTest(label):
                cmd = f"bootefi {UBOOT_STAGE:#x}:{size:#x} ${{fdtcontroladdr}}; poweroff"
                run = harness.run_qemu(["-no-reboot", "-net", "none"]
                                       + uboot_args(self.tmp, cmd, "one image"),
                                       machine=machine, memory=1024, timeout=120)
                self.check(run, r1=0xffffffff, firmware=True, mode=mode)


if __name__ == "__main__":
    unittest.main()

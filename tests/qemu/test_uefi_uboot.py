"""The firmware path end to end on U-Boot's bootefi, in SVC and in HYP.

U-Boot runs the image from RAM with `bootargs` as its load options and its
own devicetree. With virtualization=on it enters the image in HYP mode with
the HYP MMU on: the hand-over keeps HYP and enters the kernel in HYP with
the HYP MMU off. U-Boot publishes an RT properties table that allows
SetVirtualAddressMap, so the runtime map is set unless efi=novamap.
"""
import os
import subprocess
import unittest

import uefi  # first: it puts its helper modules (uefi/) on the path
import efi_tables as efi
import handover_checks as checks
from handover_checks import Expect, HYP, SVC


class UBootHandover(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = uefi.Workdir("tovak-uboot-efi-")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def boot(self, label, command_line, hyp, image="probe-uefi"):
        return uefi.boot_uboot(self.work.new(label), uefi.image_path(image), command_line, hyp=hyp)

    def test_command_line_options(self):
        cases = [
            ("plain", "console=ttyAMA0 tovak.marker=1", {}),
            ("empty", "", {}),
            ("quiet", "quiet", dict(quiet=True)),
            ("efi=debug", "efi=debug", dict(debug=True)),
            ("efi=novamap", "efi=novamap", dict(novamap=True)),
            ("quoted blanks", 'x="a b c" efi=debug', dict(debug=True)),
        ]
        for mode in (SVC, HYP):
            for label, line, options in cases:
                with self.subTest(label, mode=checks.MODE_NAMES[mode], command_line=line):
                    boot = self.boot(label, line, hyp=mode == HYP)
                    checks.check_handover(self, boot, Expect(line, mode=mode, **options))

    def test_over_long_command_line(self):
        line = " ".join(f"u{i:07d}" for i in range(150))
        kept, reported = checks.cut_command_line(line)
        for mode in (SVC, HYP):
            with self.subTest(mode=checks.MODE_NAMES[mode]):
                boot = self.boot("long", line, hyp=mode == HYP)
                checks.check_handover(self, boot, Expect(
                    line, mode=mode, bootargs=kept,
                    messages=[f"ERROR: Command line is too long: truncated to {reported} bytes"]))

    def test_source_tree_reservations_are_dropped(self):
        # QEMU's own tree with two memory reservations, given to bootefi:
        # U-Boot keeps them out of its memory map, the stub's tree has none.
        work = self.work.new("reservations")
        dumped = os.path.join(work, "virt.dtb")
        subprocess.run([uefi.harness.QEMU, "-M", f"virt,dumpdtb={dumped}", "-cpu", "cortex-a15",
                        "-m", str(uefi.MEMORY_MB), "-nographic",
                        *uefi.harness.NO_DEFAULT_DEVICES], check=True, capture_output=True)
        source = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dumped], check=True,
                                capture_output=True, text=True).stdout
        reserved = [(0x48000000, 0x10000), (0x49000000, 0x1000)]
        source = source.replace("/dts-v1/;", "/dts-v1/;\n" + "".join(
            f"/memreserve/ {a:#x} {s:#x};\n" for a, s in reserved), 1)
        tree = os.path.join(work, "reserved.dtb")
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", tree, "-"], input=source,
                       check=True, capture_output=True, text=True)
        for mode in (SVC, HYP):
            with self.subTest(mode=checks.MODE_NAMES[mode]):
                boot = uefi.boot_uboot(self.work.new("reservations"), uefi.image_path("probe-uefi"),
                                       "tovak.reserved=1", hyp=mode == HYP, devicetree=tree)
                checks.check_handover(self, boot, Expect("tovak.reserved=1", mode=mode))
                self.assertEqual(boot.firmware_fdt.reservations, reserved)
                for address, size in reserved:
                    self.assertEqual(efi.types_over(boot.memory_map, address, address + size),
                                     {efi.EfiReservedMemoryType})

    def test_large_kernel(self):
        for mode in (SVC, HYP):
            with self.subTest(mode=checks.MODE_NAMES[mode]):
                boot = self.boot("uefi4m", "tovak.large=1", hyp=mode == HYP, image="probe-uefi4m")
                checks.check_handover(self, boot, Expect("tovak.large=1", mode=mode))


if __name__ == "__main__":
    unittest.main()

"""Secure Boot on real firmware: EDK2 with PK, KEK and db enrolled.

Keys are made for the run (uefi/sb_keys.py) and written into a VARS file
that EDK2 formatted on a first boot (uefi/varstore.py); images are signed
with sbsign. The firmware's own verdict is read from its boot manager's
lines, booting the image as \\EFI\\BOOT\\BOOTARM.EFI of a FAT disk; with the
image accepted, the stub must see Secure Boot on and ignore a "dtb=" on its
command line, keeping the firmware's devicetree.
"""
import os
import re
import shutil
import unittest

import uefi  # first: it puts its helper modules (uefi/) on the path
import handover_checks as checks
import sb_keys
from handover_checks import Expect

MISC_DEVICE = r'Boot[0-9A-F]{4} "UEFI Misc Device"'
DISK_STOPS = [
    (uefi.HANDOVER, re.compile(uefi.WAIT_LINE)),
    # The whole line, its reason included: the console may arrive mid-line.
    (uefi.RETURNED, re.compile(rf"BdsDxe: failed to (load|start) {MISC_DEVICE}[^\n]*\n")),
    (uefi.RETURNED, re.compile(r"BdsDxe: No bootable option")),
    (uefi.CRASHED, uefi.EDK2_CRASH),
]
SECURE_BOOT_ON = "UEFI Secure Boot is enabled."


class SecureBoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = uefi.Workdir("tovak-secure-boot-")
        cls.keys = sb_keys.TestKeys(cls.work.path)
        cls.vars = uefi.formatted_edk2_vars(cls.work.path)
        cls.keys.enroll(cls.vars)
        unsigned = uefi.image_path("probe-uefi")
        name = os.path.basename(unsigned)

        def variant(label):
            os.mkdir(os.path.join(cls.work.path, label))
            return os.path.join(cls.work.path, label, name)

        cls.signed = cls.keys.sign(unsigned, variant("signed"))
        cls.foreign = cls.keys.sign(unsigned, variant("foreign"), name="other")
        cls.tampered = variant("tampered")
        with open(cls.signed, "rb") as f:
            data = bytearray(f.read())
        data[0x1800] ^= 0x01            # a byte of code, covered by the signature
        with open(cls.tampered, "wb") as f:
            f.write(data)
        cls.unsigned = unsigned

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_images_are_signed_as_intended(self):
        cases = [
            ("signed with db", self.signed, True),
            ("unsigned", self.unsigned, False),
            ("signed with a key not in db", self.foreign, False),
            ("signed, then changed", self.tampered, False),
        ]
        for label, image, valid in cases:
            with self.subTest(label):
                self.assertEqual(self.keys.verify(image), valid)

    def test_firmware_checks_the_signature(self):
        cases = [
            ("signed with db", self.signed, True),
            ("unsigned", self.unsigned, False),
            ("signed with a key not in db", self.foreign, False),
            ("signed, then changed", self.tampered, False),
        ]
        for label, image, accepted in cases:
            with self.subTest(label):
                work = self.work.new(label)
                disk = os.path.join(work, "disk")
                os.makedirs(os.path.join(disk, "EFI", "BOOT"))
                shutil.copyfile(image, os.path.join(disk, "EFI", "BOOT", "BOOTARM.EFI"))
                boot = uefi.boot_edk2(
                    work, image, kernel=False, vars_template=self.vars, stops=DISK_STOPS,
                    extra_args=["-drive", f"if=none,id=disk0,format=raw,file=fat:{disk},readonly=on",
                                "-device", "virtio-blk-pci,drive=disk0"])
                if accepted:
                    self.assertRegex(boot.console, rf"BdsDxe: starting {MISC_DEVICE}")
                    self.assertIn(uefi.STUB + SECURE_BOOT_ON, boot.stub_lines())
                    checks.check_handover(self, boot, Expect(""))
                else:
                    self.assertRegex(boot.console,
                                     rf"BdsDxe: failed to load {MISC_DEVICE}.*: Access Denied")
                    self.assertEqual(boot.stub_lines(), [], "a refused image ran")

    def test_dtb_option_is_ignored(self):
        cases = [
            ("dtb= option", r"dtb=\tovak.dtb console=ttyAMA0"),
            ("dtb= inside a longer word", "console=ttyAMA0 tovak.nodtb=1"),
        ]
        for label, line in cases:
            with self.subTest(label, command_line=line):
                boot = uefi.boot_edk2(self.work.new(label), self.signed, line,
                                      vars_template=self.vars)
                checks.check_handover(self, boot, Expect(
                    line, messages=["ERROR: Ignoring DTB from command line."]))
                self.assertIn(uefi.STUB + SECURE_BOOT_ON, boot.stub_lines())
                self.assertEqual(checks.outside_chosen(boot.fdt),
                                 checks.outside_chosen(boot.firmware_fdt),
                                 "the devicetree is not the firmware's")


if __name__ == "__main__":
    unittest.main()

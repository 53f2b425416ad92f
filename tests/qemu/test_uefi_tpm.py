"""Measurement of the load options into PCR 9, on real firmware with swtpm.

Each boot gets its own swtpm (TPM 2.0, the sha1, sha256, sha384 and sha512
banks). After the hand-over QEMU is killed, so that it does not shut the TPM
down, and PCR 9 is read from swtpm (uefi/swtpm.py) and compared, in every
bank, with the value replayed on the host: PCR 9 starts at zero (reset at
power-on, and nothing before the image extends it: see
test_firmware_leaves_pcr9_at_zero) and is extended once, with the digest of
the raw LoadOptions, i.e. the UTF-16 text with its NUL, all of it, however
much of it the command line keeps.
"""
import re
import unittest

import uefi  # first: it puts its helper modules (uefi/) on the path
import efi_tables as efi
import handover_checks as checks
import swtpm
from handover_checks import Expect


class Measurement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = uefi.Workdir("tovak-tpm-")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def boot(self, firmware, label, command_line):
        """(Boot, {bank: PCR 9}, {bank: PCR 0}) of one boot with a fresh TPM."""
        work = self.work.new(f"{firmware}-{label}")
        tpm = swtpm.Swtpm(work)
        try:
            image = uefi.image_path("probe-uefi")
            if firmware == "edk2":
                boot = uefi.boot_edk2(work, image, command_line, tpm=tpm)
            else:
                boot = uefi.boot_uboot(work, image, command_line or "", tpm=tpm)
            banks = tpm.banks()
            return (boot, {bank: tpm.pcr(9, bank) for bank in banks},
                    {bank: tpm.pcr(0, bank) for bank in banks})
        finally:
            tpm.stop()

    def test_firmware_leaves_pcr9_at_zero(self):
        # EDK2 with a TPM and no image, up to its boot manager: the firmware
        # has measured itself (PCR 0) and nothing into PCR 9.
        work = self.work.new("edk2-firmware-only")
        tpm = swtpm.Swtpm(work)
        try:
            boot = uefi.boot_edk2(work, None, tpm=tpm,
                                  stops=[(uefi.RETURNED, re.compile(r"^BdsDxe: ", re.M))])
            self.assertEqual(boot.outcome, uefi.RETURNED, repr(boot))
            banks = tpm.banks()
            self.assertEqual(sorted(banks), ["sha1", "sha256", "sha384", "sha512"])
            for bank in banks:
                with self.subTest(bank=bank):
                    self.assertEqual(tpm.pcr(9, bank), bytes(efi.DIGEST_SIZES[bank]))
                    self.assertNotEqual(tpm.pcr(0, bank), bytes(efi.DIGEST_SIZES[bank]))
        finally:
            tpm.stop()

    def test_load_options_extend_pcr9(self):
        long_line = " ".join(f"m{i:07d}" for i in range(180))
        cases = [
            ("edk2", "plain", "console=ttyAMA0 tovak.measured=1"),
            ("edk2", "over-long", long_line),
            ("edk2", "line feed", "console=ttyAMA0\ntovak.after-line-feed=1"),
            ("uboot", "plain", "tovak.measured=1"),
            ("uboot", "over-long", long_line),
        ]
        for firmware, label, line in cases:
            with self.subTest(firmware=firmware, case=label):
                boot, pcr9, pcr0 = self.boot(firmware, label, line)
                kept, reported = checks.cut_command_line(line)
                messages = [] if reported is None else [
                    f"ERROR: Command line is too long: truncated to {reported} bytes"]
                checks.check_handover(self, boot, Expect(line, bootargs=kept, messages=messages))
                measured = uefi.utf16_load_options(line)
                for bank, value in pcr9.items():
                    self.assertEqual(value.hex(), efi.extend(bank, measured).hex(),
                                     f"PCR 9, {bank} bank")
                    self.assertNotEqual(pcr0[bank], bytes(efi.DIGEST_SIZES[bank]),
                                        "the firmware measured nothing: no TPM in use?")

    def test_no_load_options_measure_nothing(self):
        for firmware in ("edk2", "uboot"):
            with self.subTest(firmware=firmware):
                boot, pcr9, pcr0 = self.boot(firmware, "none", None)
                checks.check_handover(self, boot, Expect(""))
                for bank, value in pcr9.items():
                    self.assertEqual(value, bytes(efi.DIGEST_SIZES[bank]), f"PCR 9, {bank} bank")
                    self.assertNotEqual(pcr0[bank], bytes(efi.DIGEST_SIZES[bank]))


if __name__ == "__main__":
    unittest.main()

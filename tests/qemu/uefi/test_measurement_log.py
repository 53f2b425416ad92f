"""The measurement-log table on real firmware with swtpm, and PCR 9.

The record the stub publishes holds a copy of the firmware's crypto-agile
event log; the load-options measurement happens before the copy, so the
copy must hold the tagged event for it, with the digests of the raw
LoadOptions; replaying PCR 9 from the copy, plus the final-events table
beyond what the copy already counts, must give what the TPM holds.
"""
import hashlib
import struct
import unittest

import uefi  # first: it puts its helper modules (uefi/) on the path
import efi_tables as efi
import handover_checks as checks
import swtpm
from handover_checks import Expect

LOAD_OPTIONS_EVENT = struct.pack("<II", 0x8F3B22ED, 26) + b"LOADED_IMAGE::LoadOptions\0"
FORMAT_CRYPTO_AGILE = 2


class MeasurementLog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = uefi.Workdir("tovak-measurement-log-")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_log_holds_the_load_options_event(self):
        line = "console=ttyAMA0 tovak.logged=1"
        for firmware in ("edk2", "uboot"):
            with self.subTest(firmware=firmware):
                work = self.work.new(firmware)
                tpm = swtpm.Swtpm(work)
                try:
                    image = uefi.image_path("probe-uefi")
                    boot = (uefi.boot_edk2(work, image, line, tpm=tpm) if firmware == "edk2"
                            else uefi.boot_uboot(work, image, line, tpm=tpm))
                    pcr9 = {bank: tpm.pcr(9, bank) for bank in tpm.banks()}
                finally:
                    tpm.stop()
                checks.check_handover(self, boot, Expect(line))
                record = boot.records.get(efi.MEASUREMENT_LOG_GUID)
                self.assertIsNotNone(record, "no measurement-log table")
                log_size, final_events_bytes, log_format = struct.unpack_from("<IIB", record, 0)
                self.assertEqual(log_format, FORMAT_CRYPTO_AGILE)
                self.assertEqual(len(record), 12 + log_size)
                self.assertEqual(record[9 + log_size:], bytes(3))
                log = record[9:9 + log_size]
                algorithms, header_size = efi.parse_log_header(log)
                events = efi.parse_events(log[header_size:], algorithms)
                self.assertEqual(sum(e.size for e in events), log_size - header_size,
                                 "the copy does not end on an event boundary")

                tagged = [e for e in events if e.pcr == 9]
                self.assertEqual([(e.type, e.data) for e in tagged],
                                 [(efi.EV_EVENT_TAG, LOAD_OPTIONS_EVENT)])
                measured = uefi.utf16_load_options(line)
                for bank in pcr9:
                    self.assertEqual(tagged[0].digests[bank], hashlib.new(bank, measured).digest(),
                                     f"digest of the load options, {bank} bank")

                final = boot.records.get(efi.TCG2_FINAL_EVENTS_GUID)
                later = []
                if final is not None:
                    count = struct.unpack_from("<Q", final, 8)[0]
                    final_events = efi.parse_events(final[16:], algorithms, count)
                    sizes = [0]
                    for e in final_events:
                        sizes.append(sizes[-1] + e.size)
                    self.assertIn(final_events_bytes, sizes,
                                  "final_events_bytes is no whole number of final events")
                    later = final_events[sizes.index(final_events_bytes):]
                else:
                    self.assertEqual(final_events_bytes, 0)
                for bank, value in pcr9.items():
                    self.assertEqual(efi.replay(events + later, 9, bank).hex(), value.hex(),
                                     f"PCR 9 replayed from the log, {bank} bank")


if __name__ == "__main__":
    unittest.main()

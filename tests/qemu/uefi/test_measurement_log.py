"""The measurement-log table on real firmware with swtpm.

The record the stub publishes holds a copy of the firmware's crypto-agile
event log; the load-options measurement happens before the copy, so the
copy must hold the tagged event for it, with the digests of the raw
LoadOptions. The copy is proven whole by a replay: from zeros, the digests
of the copied events (EV_NO_ACTION ones skipped), then those of the
final-events table past what the copy counted (`final_events_bytes`), must
give every PCR from 0 to 9 as the TPM holds it at the kernel's entry, in
every bank.

Started directly by the firmware, the stub is the first to ask for the log,
so the final-events table counts nothing at the copy. Started by the
project's TCG2 test loader, which asks first and logs an event of its own,
the copy counts exactly the final events logged before it.
"""
import hashlib
import os
import struct
import unittest

import uefi  # first: it puts its helper modules (uefi/) on the path
import efi_tables as efi
import handover_checks as checks
import swtpm
from handover_checks import Expect

LOAD_OPTIONS_EVENT = struct.pack("<II", 0x8F3B22ED, 26) + b"LOADED_IMAGE::LoadOptions\0"
FORMAT_CRYPTO_AGILE = 2
REPLAYED_PCRS = range(10)
# The test loader's lines and its event.
LOADER_LINE = "TOVAK-TCG2-LOADER: "
LOADER_STEPS = ("LoadImage", "LocateProtocol", "GetEventLog", "HashLogExtendEvent")
EV_IPL = 0xd
LOADER_EVENT = b"Tovak TCG2 test loader\0"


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
                    pcrs = {bank: [tpm.pcr(i, bank) for i in REPLAYED_PCRS] for bank in tpm.banks()}
                finally:
                    tpm.stop()
                checks.check_handover(self, boot, Expect(line))
                copied = check_record(self, boot)
                events, later = copied.events, copied.later_events
                self.assertEqual(copied.final_events_bytes, 0,
                                 "nothing asked for the log before the stub")

                tagged = [e for e in events if e.pcr == 9]
                self.assertEqual([(e.type, e.data) for e in tagged],
                                 [(efi.EV_EVENT_TAG, LOAD_OPTIONS_EVENT)])
                measured = uefi.utf16_load_options(line)
                for bank in pcrs:
                    self.assertEqual(tagged[0].digests[bank], hashlib.new(bank, measured).digest(),
                                     f"digest of the load options, {bank} bank")

                self.assertIn("sha256", pcrs)
                for bank, values in pcrs.items():
                    for pcr, value in zip(REPLAYED_PCRS, values):
                        self.assertEqual(efi.replay(events + later, pcr, bank).hex(), value.hex(),
                                         f"PCR {pcr} replayed from the log, {bank} bank")

    def test_final_events_counted_at_the_copy(self):
        # The image started by the project's TCG2 test loader (tests/tcg2_loader),
        # which asks for the log before the stub runs and then logs one event
        # of its own into PCR 8: the final-events table holds that event when
        # the stub copies the log, then the stub's load-options event when
        # there are load options.
        loader = os.path.join(uefi.IMAGES, "tcg2-loader.efi")
        image = uefi.image_path("probe-uefi")
        for line in (None, "console=ttyAMA0 tovak.chained=1"):
            with self.subTest(load_options=line is not None):
                work = self.work.new("edk2-loader")
                tpm = swtpm.Swtpm(work)
                try:
                    boot = uefi.boot_edk2(work, image, line, kernel=False, tpm=tpm,
                                          extra_args=["-kernel", loader])
                    pcrs = {bank: [tpm.pcr(i, bank) for i in REPLAYED_PCRS] for bank in tpm.banks()}
                finally:
                    tpm.stop()
                checks.check_handover(self, boot, Expect(line or ""))
                self.assertEqual([l for l in boot.console.splitlines() if l.startswith(LOADER_LINE)],
                                 [f"{LOADER_LINE}{step} 00000000" for step in LOADER_STEPS])
                copied = check_record(self, boot)
                counted = copied.final_events[:len(copied.final_events) - len(copied.later_events)]
                expected = [(8, EV_IPL, LOADER_EVENT)]
                if line is not None:
                    expected.append((9, efi.EV_EVENT_TAG, LOAD_OPTIONS_EVENT))
                self.assertEqual([(e.pcr, e.type, e.data) for e in counted], expected,
                                 "the final events that final_events_bytes counts")
                if line is None:
                    self.assertEqual(copied.final_events_bytes, copied.final_events[0].size)
                # The counted final events are the copy's last events.
                self.assertEqual([(e.pcr, e.data) for e in copied.events[-len(counted):]],
                                 [(e.pcr, e.data) for e in counted])
                for bank, values in pcrs.items():
                    for pcr, value in zip(REPLAYED_PCRS, values):
                        self.assertEqual(
                            efi.replay(copied.events + copied.later_events, pcr, bank).hex(),
                            value.hex(), f"PCR {pcr} replayed from the log, {bank} bank")


class CopiedLog:
    """The record's log, parsed, and the final events it does not count."""

    def __init__(self, final_events_bytes, events, final_events, later_events):
        self.final_events_bytes = final_events_bytes
        self.events = events
        self.final_events = final_events
        self.later_events = later_events


def check_record(test, boot):
    """Checks the record's layout and its place in the final-events table."""
    record = boot.records.get(efi.MEASUREMENT_LOG_GUID)
    test.assertIsNotNone(record, "no measurement-log table")
    holder = efi.containing(boot.memory_map, boot.table(efi.MEASUREMENT_LOG_GUID).vendor_table)
    test.assertIsNotNone(holder, "the measurement-log record lies outside the memory map")
    test.assertEqual(holder.type, efi.EfiACPIReclaimMemory, f"measurement-log record in {holder}")
    log_size, final_events_bytes, log_format = struct.unpack_from("<IIB", record, 0)
    test.assertEqual(log_format, FORMAT_CRYPTO_AGILE)
    test.assertEqual(len(record), 12 + log_size)
    test.assertEqual(record[9 + log_size:], bytes(3))
    log = record[9:9 + log_size]
    algorithms, header_size = efi.parse_log_header(log)
    events = efi.parse_events(log[header_size:], algorithms)
    test.assertEqual(sum(e.size for e in events), log_size - header_size,
                     "the copy does not end on an event boundary")

    final = boot.records.get(efi.TCG2_FINAL_EVENTS_GUID)
    final_events = later = []
    if final is not None:
        count = struct.unpack_from("<Q", final, 8)[0]
        final_events = efi.parse_events(final[16:], algorithms, count)
        sizes = [0]
        for e in final_events:
            sizes.append(sizes[-1] + e.size)
        test.assertIn(final_events_bytes, sizes,
                      "final_events_bytes is no whole number of final events")
        later = final_events[sizes.index(final_events_bytes):]
    else:
        test.assertEqual(final_events_bytes, 0)
    return CopiedLog(final_events_bytes, events, final_events, later)


if __name__ == "__main__":
    unittest.main()

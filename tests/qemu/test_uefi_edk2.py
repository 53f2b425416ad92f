"""The firmware path end to end on EDK2 (AAVMF32), through -kernel.

EDK2 starts the image with the -append text as its load options; the
waiting probe reports and the hand-over state is read from memory (see
uefi.py) and checked in full (uefi/handover_checks.py): registers, the
devicetree at r2, the final memory map, the system table after
SetVirtualAddressMap, the configuration tables and the boot heap.
"""
import copy
import unittest

import uefi  # first: it puts its helper modules (uefi/) on the path
import efi_tables as efi
import handover_checks as checks
from handover_checks import Expect


def tokens(prefix, count, width=9):
    """`count` tokens of `width` characters, e.g. "a00000001", blank-separated."""
    return " ".join(f"{prefix}{i:0{width - len(prefix)}d}" for i in range(count))


class Edk2Handover(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = uefi.Workdir("tovak-edk2-")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def boot(self, label, command_line, image="probe-uefi", **kw):
        return uefi.boot_edk2(self.work.new(label), uefi.image_path(image), command_line, **kw)

    def test_command_line_options(self):
        cases = [
            ("plain", "console=ttyAMA0 tovak.marker=1", {}),
            ("empty", "", {}),
            ("quiet", "quiet console=ttyAMA0", dict(quiet=True)),
            ("quiet with a value", "quiet=anything", dict(quiet=True)),
            ("efi=debug", "efi=debug", dict(debug=True)),
            ("efi=novamap", "console=ttyAMA0 efi=novamap", dict(novamap=True)),
            ("novamap and debug in one value", "efi=nochunk,novamap,debug",
             dict(novamap=True, debug=True)),
            ("quoted efi value", 'efi="debug,novamap" x="a b"', dict(novamap=True, debug=True)),
            ("a later quiet wins over debug", "efi=debug quiet", dict(quiet=True, debug=True)),
            ("-- ends the options", "console=ttyAMA0 -- efi=novamap quiet", {}),
        ]
        for label, line, options in cases:
            with self.subTest(label, command_line=line):
                boot = self.boot(label, line)
                checks.check_handover(self, boot, Expect(line, **options))

    def test_over_long_command_line(self):
        head = tokens("a", 99)                           # 989 bytes
        cases = [
            ("1023 bytes come through whole", tokens("b", 102) + " xyz"),
            ("1024 bytes are cut at the last blank", tokens("c", 102) + " wxyz"),
            ("2000 bytes", tokens("d", 200)),
            ("a quoted span across the limit", head + ' q="' + tokens("e", 20) + '" tail'),
            ("no blank before the limit", "f" * 1100),
            ("a line feed ends the line", "console=ttyAMA0 g=1\nefi=debug"),
        ]
        for label, line in cases:
            kept, reported = checks.cut_command_line(line)
            with self.subTest(label, kept=len(kept), reported=reported):
                messages = [] if reported is None else [
                    f"ERROR: Command line is too long: truncated to {reported} bytes"]
                boot = self.boot(label, line)
                checks.check_handover(self, boot, Expect(line, bootargs=kept, messages=messages))

    def test_large_kernel(self):
        # 4 MiB of kernel decompressed over the firmware's mapping.
        line = "console=ttyAMA0 tovak.large=1"
        boot = self.boot("uefi4m", line, image="probe-uefi4m")
        checks.check_handover(self, boot, Expect(line))


    def test_checks_catch_faults(self):
        # One good boot, then copies of what it left with one fault each:
        # every fault must fail the checks.
        line = "console=ttyAMA0 tovak.faults=1"
        good = self.boot("faults", line)
        checks.check_handover(self, good, Expect(line))

        def descriptor(boot, address):
            return efi.containing(boot.memory_map, address)

        def runtime(boot):
            return next(d for d in boot.memory_map if d.runtime)

        def chosen(boot):
            return boot.fdt.node("/chosen")

        faults = [
            ("r1 not the machine type", lambda b: b.report.update(r1=0)),
            ("kernel entered off the 2 MiB grid", lambda b: b.report.update(pc=b.report["pc"] + 0x1000)),
            ("a memory reservation left", lambda b: b.fdt.reservations.append((0x48000000, 0x1000))),
            ("bootargs differ", lambda b: chosen(b).properties.update(bootargs=b"console=ttyAMA0\0")),
            ("map size one descriptor short",
             lambda b: setattr(b.map_record, "map_bytes", b.map_record.map_bytes - b.map_record.descriptor_size)),
            ("kernel region not allocated",
             lambda b: setattr(descriptor(b, b.report["pc"]), "type", efi.EfiConventionalMemory)),
            ("devicetree buffer freed",
             lambda b: setattr(descriptor(b, b.report["r2"]), "type", efi.EfiConventionalMemory)),
            ("virtual map not the assigned one",
             lambda b: setattr(runtime(b), "virtual_start", runtime(b).virtual_start + 0x10000)),
            ("SetVirtualAddressMap failed",
             lambda b: setattr(runtime(b), "virtual_start", 0xffffffffffffffff)),
            ("boot services not left", lambda b: setattr(b.system_table, "boot_services", 0x7f000000)),
            ("memory-reservation record not zero",
             lambda b: b.records.update({efi.MEMRESERVE_GUID: b"\1" + bytes(15)})),
            ("processor state of the wrong mode",
             lambda b: b.records.update({efi.BOOT_CPU_STATE_GUID: bytes.fromhex("1f010000" * 4)})),
            ("boot heap outside the loaded image",
             lambda b: setattr(descriptor(b, b.image_base), "type", efi.EfiLoaderData)),
            ("devicetree not the firmware's", lambda b: b.fdt.root.children.pop()),
            ("no system table at the address", lambda b: setattr(b.system_table, "signature", 0)),
            ("no boot announcement",
             lambda b: setattr(b, "console", b.console.replace("Booting Tovak Kernel...", ""))),
        ]
        for label, fault in faults:
            with self.subTest(label):
                boot = copy.deepcopy(good)
                fault(boot)
                with self.assertRaises(AssertionError):
                    checks.check_handover(self, boot, Expect(line))


if __name__ == "__main__":
    unittest.main()

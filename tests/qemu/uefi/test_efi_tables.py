"""The harness's own models (efi_tables.py) against worked examples: the
runtime virtual map assignment, coverage of address ranges by the memory
map, and the crypto-agile event log walk and PCR replay."""
import hashlib
import struct
import unittest

import efi_tables as efi

DESCRIPTOR_SIZE = 48


def memory_map(*entries):
    """Descriptors from (type, physical start, pages, runtime) tuples."""
    data = b""
    for kind, start, pages, runtime in entries:
        attribute = efi.EFI_MEMORY_RUNTIME | 8 if runtime else 8
        data += struct.pack("<I4xQQQQ", kind, start, 0, pages, attribute).ljust(DESCRIPTOR_SIZE, b"\0")
    return efi.descriptors(data, len(data), DESCRIPTOR_SIZE)


def log_header_event(algorithms):
    data = efi.LOG_HEADER_SIGNATURE + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, len(algorithms))
    for alg in algorithms:
        data += struct.pack("<HH", alg, efi.DIGEST_SIZES[efi.ALGORITHMS[alg]])
    data += b"\0"                                   # vendorInfoSize
    return struct.pack("<II", 0, efi.EV_NO_ACTION) + bytes(20) + struct.pack("<I", len(data)) + data


def event2(pcr, event_type, measured, data, algorithms):
    out = struct.pack("<III", pcr, event_type, len(algorithms))
    for alg in algorithms:
        out += struct.pack("<H", alg) + hashlib.new(efi.ALGORITHMS[alg], measured).digest()
    return out + struct.pack("<I", len(data)) + data


class EfiTables(unittest.TestCase):
    def test_runtime_virtual_map_worked_example(self):
        mm = memory_map((efi.EfiRuntimeServicesCode, 0x3f000000, 512, True),
                        (efi.EfiConventionalMemory, 0x3f200000, 0xd1f, False),
                        (efi.EfiRuntimeServicesData, 0x3ff1f000, 3, True),
                        (efi.EfiRuntimeServicesData, 0x40000000, 1, True),
                        (efi.EfiRuntimeServicesCode, 0x40200000, 1024, True))
        self.assertEqual(efi.expected_virtual_starts(mm),
                         [0x20000000, 0x2020f000, 0x20220000, 0x20400000])

    def test_address_translation(self):
        mm = memory_map((efi.EfiRuntimeServicesData, 0x7fda7000, 0x258, True),
                        (efi.EfiLoaderData, 0x40003000, 0x2000, False))
        mm[0].virtual_start = 0x201a7000
        addresses = efi.AddressMap(mm)
        cases = [(0x201a7010, 0x7fda7010), (0x203fef10, 0x7fffef10), (0x40003000, 0x40003000),
                 (0x203ff000, 0x203ff000)]
        for virtual, physical in cases:
            with self.subTest(address=hex(virtual)):
                self.assertEqual(addresses.physical(virtual), physical)

    def test_range_coverage(self):
        mm = memory_map((efi.EfiConventionalMemory, 0x40000000, 3, False),
                        (efi.EfiLoaderData, 0x40003000, 0x1000, False),
                        (efi.EfiLoaderData, 0x41003000, 0x1000, False),
                        (efi.EfiLoaderCode, 0x43000000, 1, False))
        cases = [
            ("one type over two descriptors", 0x40003000, 0x42003000, {efi.EfiLoaderData}),
            ("two types", 0x40000000, 0x40004000, {efi.EfiConventionalMemory, efi.EfiLoaderData}),
            ("a gap", 0x42000000, 0x43001000, None),
            ("beyond the map", 0x43000000, 0x43002000, None),
        ]
        for label, start, end, expected in cases:
            with self.subTest(label):
                self.assertEqual(efi.types_over(mm, start, end), expected)

    def test_event_log_walk_and_replay(self):
        algorithms = [0x0004, 0x000b]
        header = log_header_event(algorithms)
        first = event2(0, 1, b"firmware", b"abcde", algorithms)
        second = event2(9, efi.EV_EVENT_TAG, b"load options", b"tagged-ev", algorithms)
        # The sizes of the worked example: 69, 77 and 81 bytes.
        self.assertEqual((len(header), len(first), len(second)), (69, 77, 81))
        log = header + first + second
        table, header_size = efi.parse_log_header(log)
        self.assertEqual((table, header_size), ({0x0004: 20, 0x000b: 32}, 69))
        events = efi.parse_events(log[header_size:], table)
        self.assertEqual([(e.pcr, e.type, e.data, e.size) for e in events],
                         [(0, 1, b"abcde", 77), (9, efi.EV_EVENT_TAG, b"tagged-ev", 81)])
        for bank in ("sha1", "sha256"):
            with self.subTest(bank=bank):
                self.assertEqual(efi.replay(events, 9, bank), efi.extend(bank, b"load options"))
                self.assertEqual(efi.replay(events, 0, bank), efi.extend(bank, b"firmware"))
        with self.assertRaises(ValueError):
            efi.parse_log_header(first + second)


if __name__ == "__main__":
    unittest.main()

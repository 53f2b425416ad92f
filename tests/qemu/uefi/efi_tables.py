"""The firmware's structures as the kernel finds them after the hand-over.

Layouts of the 32-bit ARM binding of UEFI: the system table, configuration
table entries, memory descriptors, and the records the boot image publishes
for the kernel; the TCG crypto-agile event log; and a model of the runtime
virtual address assignment, against which the final map's VirtualStart
values are checked.
"""
import hashlib
import struct
import uuid

SYSTEM_TABLE_SIGNATURE = 0x5453595320494249      # "IBI SYST"
RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552  # "RUNTSERV"
SYSTEM_TABLE_SIZE = 0x48
CONFIGURATION_ENTRY_SIZE = 20

MEMRESERVE_GUID = uuid.UUID("888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2")
BOOT_MEMORY_MAP_GUID = uuid.UUID("800f683f-d08b-423a-a293-965c3c6fe2b4")
BOOT_CPU_STATE_GUID = uuid.UUID("ef79e4aa-3c3d-4989-b902-07a943e550d2")
MEASUREMENT_LOG_GUID = uuid.UUID("b7799cb0-eca2-4943-9667-1fae07b747fa")
DTB_TABLE_GUID = uuid.UUID("b1b621d5-f19c-41a5-830b-d9152c69aae0")
ENTROPY_SEED_GUID = uuid.UUID("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b")
TCG2_FINAL_EVENTS_GUID = uuid.UUID("1e2ed096-30e2-4254-bd89-863bbef82325")
FRAMEBUFFER_INFO_GUID = uuid.UUID("e03fc20a-85dc-406e-b90e-4ab502371d95")
INITRD_MEDIA_GUID = uuid.UUID("5568e427-68fc-4f3d-ac74-ca555231cc68")

# Memory types.
EfiReservedMemoryType = 0
EfiLoaderCode = 1
EfiLoaderData = 2
EfiBootServicesCode = 3
EfiBootServicesData = 4
EfiRuntimeServicesCode = 5
EfiRuntimeServicesData = 6
EfiConventionalMemory = 7
EfiACPIReclaimMemory = 9
TYPE_NAMES = {
    0: "Reserved", 1: "LoaderCode", 2: "LoaderData", 3: "BootServicesCode",
    4: "BootServicesData", 5: "RuntimeServicesCode", 6: "RuntimeServicesData",
    7: "Conventional", 8: "Unusable", 9: "ACPIReclaim", 10: "ACPINVS", 11: "MMIO",
    12: "MMIOPortSpace", 13: "PalCode", 14: "Persistent",
}
EFI_MEMORY_RUNTIME = 1 << 63
PAGE = 4096

# The runtime virtual map that the image assigns.
VIRTUAL_BASE = 0x20000000
GRANULE = 0x10000
LARGE = 0x200000

BOOT_MEMORY_MAP_HEADER = 24


def guid_at(data, offset):
    return uuid.UUID(bytes_le=bytes(data[offset:offset + 16]))


class SystemTable:
    def __init__(self, data):
        (self.signature, self.revision, self.header_size, self.crc32,
         _) = struct.unpack_from("<QIIII", data, 0)
        (self.firmware_vendor, self.firmware_revision, self.console_in_handle, self.con_in,
         self.console_out_handle, self.con_out, self.standard_error_handle, self.std_err,
         self.runtime_services, self.boot_services, self.number_of_table_entries,
         self.configuration_table) = struct.unpack_from("<12I", data, 24)


class ConfigurationEntry:
    def __init__(self, guid, vendor_table):
        self.guid = guid
        self.vendor_table = vendor_table

    def __repr__(self):
        return f"{self.guid}@{self.vendor_table:#x}"


def configuration_entries(data, count):
    return [ConfigurationEntry(guid_at(data, i * CONFIGURATION_ENTRY_SIZE),
                               struct.unpack_from("<I", data, i * CONFIGURATION_ENTRY_SIZE + 16)[0])
            for i in range(count)]


class Descriptor:
    def __init__(self, data, offset):
        (self.type, self.physical_start, self.virtual_start, self.pages,
         self.attribute) = struct.unpack_from("<I4xQQQQ", data, offset)

    @property
    def end(self):
        return self.physical_start + self.pages * PAGE

    @property
    def runtime(self):
        return bool(self.attribute & EFI_MEMORY_RUNTIME)

    def __repr__(self):
        return (f"{TYPE_NAMES.get(self.type, self.type)}[{self.physical_start:#x}-{self.end:#x})"
                f" va={self.virtual_start:#x} attr={self.attribute:#x}")


def descriptors(data, map_bytes, descriptor_size):
    return [Descriptor(data, off) for off in range(0, map_bytes - descriptor_size + 1,
                                                    descriptor_size)]


class BootMemoryMap:
    """The record the image publishes: five u32 fields, 4 reserved bytes, descriptors."""

    def __init__(self, header):
        (self.map_bytes, self.descriptor_size, self.descriptor_version, self.map_key,
         self.capacity_bytes) = struct.unpack_from("<5I", header, 0)


FRAMEBUFFER_INFO_SIZE = 64
# The named fields of framebuffer_info: name -> (offset, struct format).
FRAMEBUFFER_FIELDS = {
    "video_type": (0x0f, "B"), "width": (0x12, "H"), "height": (0x14, "H"),
    "depth": (0x16, "H"), "base_low": (0x18, "I"), "framebuffer_bytes": (0x1c, "I"),
    "line_bytes": (0x24, "H"), "red_bits": (0x26, "B"), "red_shift": (0x27, "B"),
    "green_bits": (0x28, "B"), "green_shift": (0x29, "B"), "blue_bits": (0x2a, "B"),
    "blue_shift": (0x2b, "B"), "reserved_bits": (0x2c, "B"), "reserved_shift": (0x2d, "B"),
    "pages": (0x32, "H"), "capabilities": (0x36, "I"), "base_high": (0x3a, "I"),
}


def framebuffer_fields(record):
    """name -> value of every named field of a 64-byte framebuffer_info."""
    return {name: struct.unpack_from("<" + fmt, record, offset)[0]
            for name, (offset, fmt) in FRAMEBUFFER_FIELDS.items()}


def framebuffer_unnamed_bytes(record):
    """The bytes of framebuffer_info that no field names (all must be 0)."""
    named = set()
    for offset, fmt in FRAMEBUFFER_FIELDS.values():
        named.update(range(offset, offset + struct.calcsize(fmt)))
    return bytes(record[i] for i in range(FRAMEBUFFER_INFO_SIZE) if i not in named)


def types_over(memory_map, start, end):
    """The memory types that cover [start, end), or None where a gap is."""
    covered = []
    cursor = start
    for d in sorted(memory_map, key=lambda d: d.physical_start):
        if d.end <= cursor or d.physical_start >= end:
            continue
        if d.physical_start > cursor:
            return None
        covered.append(d.type)
        cursor = d.end
        if cursor >= end:
            return set(covered)
    return None


def containing(memory_map, address):
    for d in memory_map:
        if d.physical_start <= address < d.end:
            return d
    return None


def expected_virtual_starts(memory_map):
    """VirtualStart of every runtime descriptor, in map order, as the image
    assigns them: upward from VIRTUAL_BASE, each region from its physical
    start rounded down to 64 KiB, at a multiple of 64 KiB, or of 2 MiB for a
    2 MiB-aligned region of at least 2 MiB."""
    out = []
    cursor = VIRTUAL_BASE
    for d in memory_map:
        if not d.runtime:
            continue
        offset = d.physical_start % GRANULE
        size = d.pages * PAGE + offset
        align = LARGE if d.physical_start % LARGE == 0 and size >= LARGE else GRANULE
        cursor = -(-cursor // align) * align
        out.append(cursor + offset)
        cursor += size
    return out


class AddressMap:
    """Turns the system table's pointers back into physical addresses: an
    address inside the virtual range of a runtime descriptor that was moved
    is translated, every other address is taken as physical."""

    def __init__(self, memory_map):
        self.moved = [d for d in memory_map if d.runtime and d.virtual_start != d.physical_start]

    def physical(self, address):
        for d in self.moved:
            if d.virtual_start <= address < d.virtual_start + d.pages * PAGE:
                return d.physical_start + (address - d.virtual_start)
        return address

    def is_virtual(self, address):
        return self.physical(address) != address


# The TCG crypto-agile event log (format 2).
EV_NO_ACTION = 3
EV_EVENT_TAG = 6
LOG_HEADER_SIGNATURE = b"Spec ID Event03\0"
ALGORITHMS = {0x0004: "sha1", 0x000b: "sha256", 0x000c: "sha384", 0x000d: "sha512"}
DIGEST_SIZES = {"sha1": 20, "sha256": 32, "sha384": 48, "sha512": 64}


class Event:
    def __init__(self, pcr, event_type, digests, data, size):
        self.pcr = pcr
        self.type = event_type
        self.digests = digests   # algorithm name -> digest bytes
        self.data = data
        self.size = size

    def __repr__(self):
        return f"Event(pcr={self.pcr}, type={self.type:#x}, data={self.data[:40].hex()})"


def parse_log_header(log):
    """(algorithms {id: digest size}, bytes of the header event)."""
    pcr, event_type = struct.unpack_from("<II", log, 0)
    event_size = struct.unpack_from("<I", log, 28)[0]
    if pcr != 0 or event_type != EV_NO_ACTION or log[8:28] != bytes(20):
        raise ValueError("the log does not open with a \"Spec ID Event03\" header event")
    data = log[32:32 + event_size]
    if data[:16] != LOG_HEADER_SIGNATURE:
        raise ValueError(f"header event signature {data[:16]!r}")
    count = struct.unpack_from("<I", data, 24)[0]
    algorithms = {}
    for i in range(count):
        alg, size = struct.unpack_from("<HH", data, 28 + 4 * i)
        algorithms[alg] = size
    return algorithms, 32 + event_size


def parse_events(data, algorithms, count=None):
    """TCG_PCR_EVENT2 records one after another (at most `count`)."""
    events = []
    pos = 0
    while pos + 12 <= len(data) and (count is None or len(events) < count):
        pcr, event_type, n = struct.unpack_from("<III", data, pos)
        if event_type == 0 and n == 0:
            break
        at = pos + 12
        digests = {}
        for _ in range(n):
            alg = struct.unpack_from("<H", data, at)[0]
            size = algorithms[alg]
            digests[ALGORITHMS.get(alg, hex(alg))] = bytes(data[at + 2:at + 2 + size])
            at += 2 + size
        event_size = struct.unpack_from("<I", data, at)[0]
        body = bytes(data[at + 4:at + 4 + event_size])
        end = at + 4 + event_size
        events.append(Event(pcr, event_type, digests, body, end - pos))
        pos = end
    return events


def replay(events, pcr, algorithm):
    value = bytes(DIGEST_SIZES[algorithm])
    for e in events:
        if e.pcr == pcr and e.type != EV_NO_ACTION:
            value = hashlib.new(algorithm, value + e.digests[algorithm]).digest()
    return value


def extend(algorithm, *measured):
    """A PCR that starts at zero, extended with the digest of each block."""
    value = bytes(DIGEST_SIZES[algorithm])
    for block in measured:
        value = hashlib.new(algorithm, value + hashlib.new(algorithm, block).digest()).digest()
    return value

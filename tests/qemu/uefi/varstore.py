"""Reading and writing the variable store of an EDK2 flash image.

The 32-bit ARM firmware keeps its non-volatile variables in the first
flash-block range of its VARS file: a firmware volume header, a variable
store header (authenticated format) and the variables one after another,
each 4-byte aligned, the free space left as 0xff. The firmware formats an
all-zero file on its first boot; a store written by it is what this module
edits. Writing a variable here is what a platform owner's provisioning tool
does: the firmware trusts the flash, so PK, KEK and db written this way are
enrolled without the signed-update protocol of SetVariable.
"""
import struct
import uuid

FV_SIGNATURE = b"_FVH"
AUTHENTICATED_VARIABLE_GUID = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")
VARIABLE_STORE_FORMATTED = 0x5a
VARIABLE_STORE_HEALTHY = 0xfe
VARIABLE_START_ID = 0x55aa
VAR_ADDED = 0x3f
VAR_IN_DELETED_TRANSITION = 0xfe
VAR_DELETED = 0xfd
HEADER_SIZE = 60

EFI_GLOBAL_VARIABLE = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
EFI_IMAGE_SECURITY_DATABASE = uuid.UUID("d719b2cb-3d3a-4596-a3bc-dad00e67656f")

NON_VOLATILE = 0x1
BOOTSERVICE_ACCESS = 0x2
RUNTIME_ACCESS = 0x4
TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20
NV_BS_RT = NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS
NV_BS_RT_AT = NV_BS_RT | TIME_BASED_AUTHENTICATED_WRITE_ACCESS

# 2024-01-01 00:00:00 as EFI_TIME: the time stamp of enrolled keys.
ENROLL_TIME = struct.pack("<HBBBBBBIhBB", 2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)


class Variable:
    def __init__(self, offset, state, attributes, name, guid, data):
        self.offset = offset
        self.state = state
        self.attributes = attributes
        self.name = name
        self.guid = guid
        self.data = data

    @property
    def active(self):
        return self.state == VAR_ADDED


class VarStore:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.image = bytearray(f.read())
        if self.image[40:44] != FV_SIGNATURE:
            raise ValueError(f"{path}: no firmware volume header (never booted?)")
        header_length = struct.unpack_from("<H", self.image, 48)[0]
        self.store = header_length
        guid = uuid.UUID(bytes_le=bytes(self.image[self.store:self.store + 16]))
        size, fmt, state = struct.unpack_from("<IBB", self.image, self.store + 16)
        if guid != AUTHENTICATED_VARIABLE_GUID:
            raise ValueError(f"{path}: variable store of format {guid}, not authenticated")
        if fmt != VARIABLE_STORE_FORMATTED or state != VARIABLE_STORE_HEALTHY:
            raise ValueError(f"{path}: variable store not formatted or not healthy")
        self.store_end = self.store + size
        self.first = self.store + 28

    def variables(self):
        """Every record in the store, deleted ones included, in store order."""
        out = []
        offset = self.first
        while offset + HEADER_SIZE <= self.store_end:
            start_id, state, _, attributes = struct.unpack_from("<HBBI", self.image, offset)
            if start_id != VARIABLE_START_ID:
                break
            name_size, data_size = struct.unpack_from("<II", self.image, offset + 36)
            guid = uuid.UUID(bytes_le=bytes(self.image[offset + 44:offset + 60]))
            name_at = offset + HEADER_SIZE
            name = self.image[name_at:name_at + name_size].decode("utf-16-le").rstrip("\0")
            data = bytes(self.image[name_at + name_size:name_at + name_size + data_size])
            out.append(Variable(offset, state, attributes, name, guid, data))
            offset = (name_at + name_size + data_size + 3) & ~3
        self.free = offset
        return out

    def get(self, name, guid=EFI_GLOBAL_VARIABLE):
        for v in self.variables():
            if v.active and v.name == name and v.guid == guid:
                return v
        return None

    def set(self, name, data, guid=EFI_GLOBAL_VARIABLE, attributes=NV_BS_RT):
        """Adds the variable, retiring an earlier record of it."""
        for v in self.variables():
            if v.active and v.name == name and v.guid == guid:
                self.image[v.offset + 2] &= VAR_IN_DELETED_TRANSITION & VAR_DELETED
        offset = self.free
        name_bytes = (name + "\0").encode("utf-16-le")
        timestamp = ENROLL_TIME if attributes & TIME_BASED_AUTHENTICATED_WRITE_ACCESS else bytes(16)
        record = struct.pack("<HBBIQ", VARIABLE_START_ID, VAR_ADDED, 0, attributes, 0)
        record += timestamp
        record += struct.pack("<III", 0, len(name_bytes), len(data)) + guid.bytes_le
        record += name_bytes + data
        end = (offset + len(record) + 3) & ~3
        if end > self.store_end:
            raise ValueError(f"{self.path}: no room for {name}")
        self.image[offset:offset + len(record)] = record
        self.free = end

    def save(self, path=None):
        with open(path or self.path, "wb") as f:
            f.write(self.image)

"""A small reader of flattened devicetree blobs.

Reads the header, the memory-reservation block and the structure block
(nodes and properties, names from the strings block) of a version 16 or 17
blob, and rejects a malformed one with FdtError instead of guessing. Only
the standard library is used, so the tests run wherever Python does.
"""
import os
import struct
import subprocess

FDT_MAGIC = 0xd00dfeed
HEADER_SIZE = 40
FDT_BEGIN_NODE = 1
FDT_END_NODE = 2
FDT_PROP = 3
FDT_NOP = 4
FDT_END = 9

HEADER_FIELDS = ("magic", "totalsize", "off_dt_struct", "off_dt_strings", "off_mem_rsvmap",
                 "version", "last_comp_version", "boot_cpuid_phys", "size_dt_strings",
                 "size_dt_struct")


class FdtError(ValueError):
    pass


def compile_source(source, blob, *dtc_args):
    """Compiles devicetree source text with dtc into the file `blob` (the
    source is written beside it, with .dts in place of its extension);
    returns `blob`. dtc's complaints are part of the error."""
    path = os.path.splitext(blob)[0] + ".dts"
    with open(path, "w") as f:
        f.write(source)
    done = subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", blob, *dtc_args, path],
                          capture_output=True, text=True)
    if done.returncode:
        raise RuntimeError(f"dtc failed on {path}: {done.stderr.strip()}")
    return blob


class Header:
    def __init__(self, data):
        if len(data) < HEADER_SIZE:
            raise FdtError(f"header needs {HEADER_SIZE} bytes, got {len(data)}")
        for name, value in zip(HEADER_FIELDS, struct.unpack_from(">10I", data, 0)):
            setattr(self, name, value)
        if self.magic != FDT_MAGIC:
            raise FdtError(f"bad magic {self.magic:#x}")


def totalsize(header_bytes):
    """The blob size that the header at the start of `header_bytes` claims."""
    return Header(header_bytes).totalsize


class Node:
    def __init__(self, name, parent=None):
        self.name = name
        self.parent = parent
        self.properties = {}     # name -> bytes, in blob order
        self.children = []

    @property
    def path(self):
        if self.parent is None:
            return "/"
        parent = self.parent.path
        return (parent if parent != "/" else "") + "/" + self.name

    def child(self, name):
        for c in self.children:
            if c.name == name:
                return c
        return None

    def prop(self, name):
        return self.properties.get(name)

    def u32(self, name):
        value = self._sized(name, 4)
        return None if value is None else struct.unpack(">I", value)[0]

    def u64(self, name):
        value = self._sized(name, 8)
        return None if value is None else struct.unpack(">Q", value)[0]

    def cells(self, name):
        value = self.prop(name)
        if value is None:
            return None
        if len(value) % 4:
            raise FdtError(f"{self.path}:{name} is {len(value)} bytes, not whole cells")
        return list(struct.unpack(f">{len(value) // 4}I", value))

    def strings(self, name):
        value = self.prop(name)
        if value is None:
            return None
        if not value.endswith(b"\0"):
            raise FdtError(f"{self.path}:{name} is not NUL-terminated")
        return [s.decode("utf-8", "replace") for s in value[:-1].split(b"\0")]

    def string(self, name):
        value = self.strings(name)
        return None if value is None else "\0".join(value)

    def _sized(self, name, size):
        value = self.prop(name)
        if value is not None and len(value) != size:
            raise FdtError(f"{self.path}:{name} is {len(value)} bytes, expected {size}")
        return value

    def walk(self):
        """This node and all below it, depth first, in blob order."""
        yield self
        for c in self.children:
            yield from c.walk()


class Fdt:
    def __init__(self, blob):
        self.blob = bytes(blob)
        self.header = h = Header(self.blob)
        if h.version < 16 or h.last_comp_version > 17:
            raise FdtError(f"version {h.version} (compatible {h.last_comp_version}) not readable")
        if h.totalsize > len(self.blob):
            raise FdtError(f"totalsize {h.totalsize:#x} beyond the {len(self.blob):#x} bytes given")
        self.blob = self.blob[:h.totalsize]
        for what, off, size in (("structure", h.off_dt_struct, h.size_dt_struct),
                                ("strings", h.off_dt_strings, h.size_dt_strings)):
            if off < HEADER_SIZE or off + size > h.totalsize:
                raise FdtError(f"{what} block [{off:#x}, +{size:#x}) outside the blob")
        self.reservations = self._read_reservations()
        self.root = self._read_structure()

    def _read_reservations(self):
        h = self.header
        out = []
        off = h.off_mem_rsvmap
        if off < HEADER_SIZE or off % 8:
            raise FdtError(f"memory-reservation block at {off:#x}")
        while True:
            if off + 16 > h.totalsize:
                raise FdtError("memory-reservation block runs off the blob")
            address, size = struct.unpack_from(">QQ", self.blob, off)
            off += 16
            if address == 0 and size == 0:
                return out
            out.append((address, size))

    def _string(self, offset):
        h = self.header
        if offset >= h.size_dt_strings:
            raise FdtError(f"property name offset {offset:#x} outside the strings block")
        start = h.off_dt_strings + offset
        end = self.blob.find(b"\0", start, h.off_dt_strings + h.size_dt_strings)
        if end < 0:
            raise FdtError(f"property name at {offset:#x} not terminated")
        return self.blob[start:end].decode("utf-8", "replace")

    def _read_structure(self):
        h = self.header
        pos = h.off_dt_struct
        end = h.off_dt_struct + h.size_dt_struct
        root = None
        node = None

        def word():
            nonlocal pos
            if pos + 4 > end:
                raise FdtError("structure block ends inside a token")
            value = struct.unpack_from(">I", self.blob, pos)[0]
            pos += 4
            return value

        while True:
            token = word()
            if token == FDT_BEGIN_NODE:
                stop = self.blob.find(b"\0", pos, end)
                if stop < 0:
                    raise FdtError("node name not terminated")
                name = self.blob[pos:stop].decode("utf-8", "replace")
                pos = (stop + 4) & ~3
                if node is None:
                    if root is not None:
                        raise FdtError("a second root node")
                    if name:
                        raise FdtError(f"root node named {name!r}")
                    root = node = Node("")
                else:
                    child = Node(name, node)
                    node.children.append(child)
                    node = child
            elif token == FDT_END_NODE:
                if node is None:
                    raise FdtError("end of a node that was never opened")
                node = node.parent
            elif token == FDT_PROP:
                if node is None:
                    raise FdtError("property outside any node")
                length = word()
                name = self._string(word())
                if pos + length > end:
                    raise FdtError(f"property {name} runs off the structure block")
                if name in node.properties:
                    raise FdtError(f"{node.path}:{name} appears twice")
                node.properties[name] = self.blob[pos:pos + length]
                pos = (pos + length + 3) & ~3
            elif token == FDT_NOP:
                continue
            elif token == FDT_END:
                if root is None or node is not None:
                    raise FdtError("FDT_END with nodes still open")
                return root
            else:
                raise FdtError(f"unknown token {token:#x} at {pos - 4:#x}")

    def node(self, path):
        """The node at an absolute path such as "/chosen", or None."""
        node = self.root
        for part in (p for p in path.split("/") if p):
            node = node.child(part)
            if node is None:
                return None
        return node

    def nodes(self):
        return list(self.root.walk())

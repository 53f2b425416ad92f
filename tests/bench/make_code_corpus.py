#!/usr/bin/env python3
"""Collects real A32 code for the benchmark payloads: the executable
sections of every object in the given static libraries (the cross
toolchain's own A32 libraries), concatenated in archive order.

Usage: make_code_corpus.py OUT ARCHIVE...
"""
import struct
import sys

SHT_PROGBITS = 1
SHF_EXECINSTR = 0x4


def archive_members(data):
    """Yields the members' contents of a System V / GNU ar archive."""
    if data[:8] != b"!<arch>\n":
        raise ValueError("not an ar archive")
    pos = 8
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        name = header[:16].rstrip()
        size = int(header[48:58])
        body = data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)
        if name in (b"/", b"//", b"/SYM64/"):
            continue
        yield body


def code_sections(elf):
    """The contents of the executable PROGBITS sections of a 32-bit
    little-endian ELF object."""
    if elf[:4] != b"\x7fELF" or elf[4] != 1 or elf[5] != 1:
        return
    shoff, = struct.unpack_from("<I", elf, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x2e)
    for i in range(shnum):
        _, kind, flags, _, offset, size = struct.unpack_from("<IIIIII", elf, shoff + i * shentsize)
        if kind == SHT_PROGBITS and flags & SHF_EXECINSTR and size:
            yield elf[offset:offset + size]


def main():
    out, archives = sys.argv[1], sys.argv[2:]
    corpus = bytearray()
    for path in archives:
        with open(path, "rb") as f:
            data = f.read()
        for member in archive_members(data):
            for code in code_sections(member):
                corpus += code
                corpus += bytes(-len(corpus) % 4)
    if not corpus:
        sys.exit("make_code_corpus: no code found")
    with open(out, "wb") as f:
        f.write(corpus)


if __name__ == "__main__":
    main()

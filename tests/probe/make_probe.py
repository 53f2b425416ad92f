#!/usr/bin/env python3
"""Turns the linked probe kernel into a payload of a chosen size.

The probe is padded with deterministic pseudo-random bytes (hard to
compress, so the compressed payload is about as large as the kernel), then
its header gets the whole size and the CRC32 of the whole image, computed
with the CRC word and the scratch area counted as zeros, as the probe does.
An optional fourth argument sets the header's flags word (PROBE_FLAG_* of
probe.S) before the CRC is taken.
"""
import random
import struct
import sys
import zlib

HEADER_MAGIC = b"TPRB"


def main():
    src, dst, total = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
    image = bytearray(open(src, "rb").read())
    if image[4:8] != HEADER_MAGIC:
        sys.exit(f"{src}: not a probe kernel")
    if total:
        if total < len(image) or total % 16:
            sys.exit(f"size {total:#x} must be a multiple of 16 and hold the probe")
        image += random.Random(total).randbytes(total - len(image))
    if len(sys.argv) > 4:
        if struct.unpack_from("<I", image, 24)[0] != 0:
            sys.exit(f"{src}: header has no flags word")
        struct.pack_into("<I", image, 24, int(sys.argv[4], 0))
    size = len(image)
    scratch_start, scratch_end = struct.unpack_from("<II", image, 16)
    struct.pack_into("<I", image, 8, size)
    view = bytearray(image)
    view[12:16] = b"\0\0\0\0"
    view[scratch_start:scratch_end] = bytes(scratch_end - scratch_start)
    struct.pack_into("<I", image, 12, zlib.crc32(view) & 0xffffffff)
    open(dst, "wb").write(image)


if __name__ == "__main__":
    main()

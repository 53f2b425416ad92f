#!/usr/bin/env python3
"""Turns the linked probe kernel into a payload of a chosen size.

The probe is padded with deterministic pseudo-random bytes (hard to
compress, so the compressed payload is about as large as the kernel), then
its header gets the whole size and the CRC32 of the whole image, computed
with the CRC word and the scratch area counted as zeros, as the probe does.
An optional fourth argument sets the header's flags word (PROBE_FLAG_* of
probe.S) before the CRC is taken.

With --code CORPUS the padding is real code instead: pieces of CORPUS (A32
code, tests/bench/make_code_corpus.py) taken from pseudo-random places,
with a shorter run of pseudo-random bytes after each, about four parts
code to one part random, like a kernel's text among its data.
"""
import argparse
import random
import struct
import zlib

HEADER_MAGIC = b"TPRB"


def code_padding(corpus, length, seed):
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < length:
        piece = min(rng.randrange(0x1000, 0x10000, 4), len(corpus))
        start = rng.randrange(0, len(corpus) - piece + 1) & ~3
        out += corpus[start:start + piece]
        out += rng.randbytes(rng.randrange(0x400, 0x4000, 4))
    return bytes(out[:length])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("src")
    ap.add_argument("dst")
    ap.add_argument("total", type=lambda v: int(v, 0))
    ap.add_argument("flags", nargs="?", type=lambda v: int(v, 0))
    ap.add_argument("--code", help="pad with pieces of this code corpus")
    args = ap.parse_args()
    src, total = args.src, args.total
    image = bytearray(open(src, "rb").read())
    if image[4:8] != HEADER_MAGIC:
        ap.exit(1, f"{src}: not a probe kernel\n")
    if total:
        if total < len(image) or total % 16:
            ap.exit(1, f"size {total:#x} must be a multiple of 16 and hold the probe\n")
        if args.code:
            corpus = open(args.code, "rb").read()
            image += code_padding(corpus, total - len(image), total)
        else:
            image += random.Random(total).randbytes(total - len(image))
    if args.flags is not None:
        if struct.unpack_from("<I", image, 24)[0] != 0:
            ap.exit(1, f"{src}: header has no flags word\n")
        struct.pack_into("<I", image, 24, args.flags)
    size = len(image)
    scratch_start, scratch_end = struct.unpack_from("<II", image, 16)
    struct.pack_into("<I", image, 8, size)
    view = bytearray(image)
    view[12:16] = b"\0\0\0\0"
    view[scratch_start:scratch_end] = bytes(scratch_end - scratch_start)
    struct.pack_into("<I", image, 12, zlib.crc32(view) & 0xffffffff)
    open(args.dst, "wb").write(image)


if __name__ == "__main__":
    main()

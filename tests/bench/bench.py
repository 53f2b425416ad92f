#!/usr/bin/env python3
"""Instruction counts of the bare boot path (not a test).

Under QEMU with -icount shift=0,sleep=off the PMU cycle counter advances
once per instruction. The test loader starts it just before it jumps to
the image and the probe kernel reads it at its entry: that is the image's
own cost from entry to kernel entry. Beside it, the same stream decoded
alone:

  decoder    the image's own decoder build (xz_bench.elf)
  reference  the yardstick: XZ Embedded alone, -O3 -marm -march=armv5te,
             byte-wise CRC32 and memory routines (xz_reference.elf)

and the image's instructions by part, in per cent of its total: LZMA2,
the ARM branch filter (BCJ), CRC32 and the memory routines
(memcpy/memmove/memset) inside the decoder (xz_profile.elf counts them),
the rest of the decoder build (stream and block headers, index, wrapper,
heap), and everything else the image does (entry, probe, relocation,
caches, BSS; the image's total less the decoder's).

The probe-* payloads pad the probe kernel with random bytes, which the
encoder stores rather than compresses; probe-code* pad it with the A32
code of the toolchain's libraries mixed with random bytes, the decoder's
real work.

Usage: bench.py TARGET_BUILD_DIR [PAYLOAD...]
"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "qemu"))

target = os.path.abspath(sys.argv[1])
os.environ["TOVAK_TARGET_BUILD"] = target
import harness  # noqa: E402
import loader  # noqa: E402

ICOUNT = ["-icount", "shift=0,sleep=off"]
MACHINE = "virt,dtb-randomness=off"
PAYLOADS = ("probe-tiny", "probe-4m", "probe-40m", "probe-code4m", "probe-code40m")
PARTS = ("lzma2", "bcj", "crc32", "string")


def boot_count(image):
    run = loader.run(image, loader.RAM + 0x10000, flags=loader.FLAG_PMU, machine=MACHINE,
                     extra_args=ICOUNT, timeout=600)
    if not run.report or run.report["crc"] != "ok" or run.report["ccnt"] is None:
        sys.exit(f"{image}: no valid probe report: {run}")
    return run.report["ccnt"], run.report["size"]


def decoder_count(program, stream, size):
    """(instructions, parts or None) of the decoder program on the stream."""
    with tempfile.TemporaryDirectory() as tmp:
        params = os.path.join(tmp, "params")
        with open(params, "wb") as f:
            f.write(struct.pack("<II", os.path.getsize(stream), size))
        out = subprocess.run(
            [harness.QEMU, "-M", MACHINE, "-cpu", "cortex-a15", "-m", "1024", "-nographic",
             "-monitor", "none", *harness.NO_DEFAULT_DEVICES,
             "-semihosting-config", "enable=on,target=native", *ICOUNT,
             "-device", f"loader,file={params},addr=0x4ffff000,force-raw=on",
             "-device", f"loader,file={stream},addr=0x50000000,force-raw=on",
             "-kernel", os.path.join(target, program)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600,
            stdin=subprocess.DEVNULL).stdout
    for line in out.splitlines():
        if line.startswith("XZBENCH"):
            fields = dict(item.split("=", 1) for item in line.split()[1:] if "=" in item)
            if fields["result"] != "ok":
                sys.exit(f"{program}: decoder failed: {line}")
            parts = None
            if "parts" in fields:
                parts = [int(v, 16) for v in fields["parts"].split(",")]
            return int(fields["instructions"], 16), parts
    sys.exit(f"{program}: no decoder report: {out}")


def main():
    payloads = sys.argv[2:] or PAYLOADS
    images = os.path.join(target, "images")
    print(f"{'payload':<14}{'decompressed':>13}{'image':>13}{'/byte':>7}{'decoder':>13}"
          f"{'reference':>13}{'/byte':>7}{'image/ref':>10}{'decoder/ref':>12}  "
          + "".join(f"{p:>7}" for p in PARTS) + f"{'xz rest':>8}{'else':>7}")
    for name in payloads:
        total, size = boot_count(os.path.join(images, name + ".img"))
        stream = os.path.join(images, name + ".payload.xz")
        decoder, _ = decoder_count("xz_bench.elf", stream, size)
        reference, _ = decoder_count("xz_reference.elf", stream, size)
        _, parts = decoder_count("xz_profile.elf", stream, size)
        shares = [100 * p / total for p in parts]
        rest = 100 * (decoder - sum(parts)) / total
        other = 100 * (total - decoder) / total
        print(f"{name:<14}{size:>13}{total:>13}{total / size:>7.1f}{decoder:>13}"
              f"{reference:>13}{reference / size:>7.1f}{total / reference:>10.4f}"
              f"{decoder / reference:>12.4f}  "
              + "".join(f"{s:>6.2f}%" for s in shares) + f"{rest:>7.2f}%{other:>6.2f}%",
              flush=True)


if __name__ == "__main__":
    main()

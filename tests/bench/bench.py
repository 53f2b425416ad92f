#!/usr/bin/env python3
"""Instruction counts of the bare boot path (not a test).

Under QEMU with -icount shift=0,sleep=off the PMU cycle counter advances
once per instruction. The test loader starts it just before it jumps to
the image and the probe kernel reads it at its entry: that is the image's
own cost from entry to kernel entry. Beside it, the same stream decoded
alone by the same decoder build (xz_bench.elf) gives the decoder's cost.

Usage: bench.py TARGET_BUILD_DIR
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


def boot_count(image):
    run = loader.run(image, loader.RAM + 0x10000, flags=loader.FLAG_PMU, machine=MACHINE,
                     extra_args=ICOUNT, timeout=600)
    if not run.report or run.report["crc"] != "ok" or run.report["ccnt"] is None:
        sys.exit(f"{image}: no valid probe report: {run}")
    return run.report["ccnt"], run.report["size"]


def decoder_count(stream, size):
    with tempfile.TemporaryDirectory() as tmp:
        params = os.path.join(tmp, "params")
        with open(params, "wb") as f:
            f.write(struct.pack("<II", os.path.getsize(stream), size))
        out = subprocess.run(
            [harness.QEMU, "-M", MACHINE, "-cpu", "cortex-a15", "-m", "1024", "-nographic",
             "-monitor", "none", *harness.NO_DEFAULT_DEVICES, "-semihosting-config", "enable=on,target=native", *ICOUNT,
             "-device", f"loader,file={params},addr=0x4ffff000,force-raw=on",
             "-device", f"loader,file={stream},addr=0x50000000,force-raw=on",
             "-kernel", os.path.join(target, "xz_bench.elf")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600,
            stdin=subprocess.DEVNULL).stdout
    for line in out.splitlines():
        if line.startswith("XZBENCH"):
            fields = dict(item.split("=", 1) for item in line.split()[1:3])
            if fields["result"] != "ok":
                sys.exit(f"decoder failed: {line}")
            return int(fields["instructions"], 16)
    sys.exit(f"no decoder report: {out}")


print(f"{'payload':<12}{'decompressed':>14}{'boot insns':>16}{'per byte':>10}"
      f"{'decoder insns':>16}{'per byte':>10}{'boot/decoder':>14}")
images = os.path.join(target, "images")
for name in ("probe-tiny", "probe-4m", "probe-40m"):
    total, size = boot_count(os.path.join(images, name + ".img"))
    decoder = decoder_count(os.path.join(images, name + ".payload.xz"), size)
    print(f"{name:<12}{size:>14}{total:>16}{total / size:>10.1f}"
          f"{decoder:>16}{decoder / size:>10.1f}{total / decoder:>14.4f}")

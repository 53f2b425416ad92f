"""Images whose payload is damaged must stop in halt_with_message's loop.

Each case boots a damaged image with QEMU's -kernel loader (the image runs
at RAM + 0x10000, the kernel destination is RAM + 0x8000), reads the program
counter through the monitor once the machine should have stopped, and
requires it to lie inside halt_with_message: in the image as loaded, or in
the copy the relocation made above the kernel. The probe's semihosting
output goes to a file, which must hold no report: a damaged payload never
reaches a kernel.
"""
import os
import shutil
import tempfile
import unittest

import harness

IMAGES = os.environ["TOVAK_IMAGES"]

RAM = 0x40000000
LOAD = RAM + 0x10000
KERNEL_DESTINATION = RAM + 0x8000
RELOCATION_PAD = 0x900
# Samples of the program counter: a decoder still busy on a slow host is
# looked at again later; a machine stopped anywhere else fails after the last.
WAITS = (3.0, 10.0, 30.0)


def image_path(name):
    return os.path.join(IMAGES, name + ".img")


def halt_ranges(syms, size):
    """[start, end) of halt_with_message as loaded and in the relocated copy
    (T = (destination + size + 0x900) & ~0xff, S = restart_after_relocation
    rounded down to 32, copy of X at X - S + T)."""
    start, length = syms["halt_with_message"]
    here = LOAD + start
    target = (KERNEL_DESTINATION + size + RELOCATION_PAD) & ~0xff
    source = (LOAD + syms["restart_after_relocation"][0]) & ~31
    copy = here - source + target
    return [(here, here + length), (copy, copy + length)]


def in_ranges(pc, ranges):
    return any(lo <= pc < hi for lo, hi in ranges)


def flip_middle_of_stream(data, syms):
    middle = (syms["payload_start"][0] + syms["decompressed_size_word"][0]) // 2
    data[middle] ^= 0xff


def change_magic(data, syms):
    data[syms["payload_start"][0]] ^= 0xff


def damage_stream_header_crc(data, syms):
    # Byte 8 is the first byte of the CRC32 over the two stream flag bytes.
    data[syms["payload_start"][0] + 8] ^= 0x01


def size_word_setter(shrink):
    def patch(data, syms):
        at = syms["decompressed_size_word"][0]
        real = int.from_bytes(data[at:at + 4], "little")
        data[at:at + 4] = shrink(real).to_bytes(4, "little")
    return patch


# (case, image, change made to a copy of it or None)
CASES = (
    ("flipped byte in the compressed data", "probe-4m", flip_middle_of_stream),
    ("wrong magic", "probe-4m", change_magic),
    ("stream header CRC mismatch", "probe-4m", damage_stream_header_crc),
    ("stream lost its last 24 bytes", "probe-truncated", None),
    # The decoder's output is bounded by the size word: a stream that decodes
    # to more must halt, not write past the kernel's room.
    ("size word one byte short", "probe-4m", size_word_setter(lambda real: real - 1)),
    ("size word half the size", "probe-4m", size_word_setter(lambda real: real // 2)),
)


class CorruptPayload(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tovak-corrupt-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def boot_until_stuck(self, path, ranges):
        """Returns (pc or None when QEMU ended, monitor or QEMU text, the
        semihosting output)."""
        semihosting = os.path.join(self.tmp, "semihosting.txt")
        args = ["-chardev", f"file,id=semihosting,path={semihosting}",
                "-semihosting-config", "enable=on,target=native,chardev=semihosting",
                "-kernel", path]
        for wait in WAITS:
            if os.path.exists(semihosting):
                os.remove(semihosting)
            pc, text = harness.run_until_stuck(args, wait=wait)
            with open(semihosting, errors="replace") as f:
                output = f.read()
            if pc is None or in_ranges(pc, ranges):
                break
        return pc, text, output

    def check_halts(self, path, syms):
        ranges = halt_ranges(syms, harness.decompressed_size(path, syms))
        pc, text, output = self.boot_until_stuck(path, ranges)
        self.assertIsNone(harness.parse_report(output), f"a probe report appeared: {output}")
        self.assertIsNotNone(pc, f"QEMU ended instead of halting: {text[-1500:]}")
        shown = ", ".join(f"[{lo:#x}, {hi:#x})" for lo, hi in ranges)
        self.assertTrue(in_ranges(pc, ranges), f"pc {pc:#x} is not in halt_with_message {shown}")

    def test_damaged_payload_halts(self):
        for case, name, change in CASES:
            with self.subTest(case=case):
                syms = harness.load_symbols(os.path.join(IMAGES, name + ".syms"))
                path = image_path(name)
                if change:
                    with open(path, "rb") as f:
                        data = bytearray(f.read())
                    change(data, syms)
                    path = os.path.join(self.tmp, name + "-damaged.img")
                    with open(path, "wb") as f:
                        f.write(data)
                self.check_halts(path, syms)

    def test_intact_image_is_seen_to_boot(self):
        # The same run with an intact image: its report reaches the file and
        # QEMU ends, so the checks above can tell a boot from a halt.
        syms = harness.load_symbols(os.path.join(IMAGES, "probe-4m.syms"))
        path = image_path("probe-4m")
        pc, _, output = self.boot_until_stuck(path, halt_ranges(syms, harness.decompressed_size(path, syms)))
        self.assertIsNone(pc)
        self.assertIsNotNone(harness.parse_report(output))
        self.assertEqual(harness.parse_report(output)["crc"], "ok")


if __name__ == "__main__":
    unittest.main()

"""Graphics output and the framebuffer record on real firmware.

EDK2 with QEMU's ramfb offers one Graphics Output instance with three
modes (640x480, 800x600 in force at start, 1024x768), all
blue-green-red with lines of exactly their width. After the hand-over the
record is read from the configuration table and checked field by field
against the mode the request should have left in force; the drawing probe
(probe-uefidraw) has meanwhile found the same record on its own and drawn
four bands on the screen it describes, and the monitor's screen dump must
show exactly those bands at the mode's size: the record points at the
real scanout. EDK2's virtio-gpu-pci offers only PixelBltOnly modes, and
U-Boot no Graphics Output at all: no record, and no message.

The list request waits for a key on the serial line for ten seconds: a
key typed at its prompt ends the wait at once, without one the boot goes
on after the ten seconds have passed, silently.
"""
import os
import re
import time
import unittest

import uefi  # first: it puts its helper modules (uefi/) on the path
import efi_tables as efi
import handover_checks as checks
from handover_checks import Expect

RAMFB = ("-device", "ramfb")
RAMFB_MODES = [(640, 480), (800, 600), (1024, 768)]
LIST_PROMPT = "Press any key to continue (or wait 10 seconds)"
KEY_WAIT_SECONDS = 10
# The probe's bands, as the screen dump shows them (RGB).
BANDS = [b"\xff\x00\x00", b"\x00\xff\x00", b"\x00\x00\xff", b"\xff\xff\xff"]


def read_ppm(data):
    """(width, height, RGB bytes) of a binary PPM with a maximum of 255."""
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    if not m:
        raise ValueError(f"not a PPM: {data[:20]!r}")
    return int(m.group(1)), int(m.group(2)), data[m.end():]


def band_row(width):
    return b"".join(BANDS[b] * ((width * (b + 1)) // 4 - (width * b) // 4) for b in range(4))


class Edk2Graphics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = uefi.Workdir("tovak-edk2-gfx-")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def boot(self, label, command_line, devices=RAMFB, **hooks):
        workdir = self.work.new(label)
        screen = os.path.join(workdir, "screen.ppm")

        def dump(qemu, boot):
            qemu.screendump(screen)
            with open(screen, "rb") as f:
                boot.screen = read_ppm(f.read())

        boot = uefi.boot_edk2(workdir, uefi.image_path("probe-uefidraw"), command_line,
                              extra_args=devices, after_handover=dump, **hooks)
        return boot

    def check_record(self, boot, width, height):
        """The record describes the ramfb mode width x height, and the probe
        drew at its base."""
        entry = boot.table(efi.FRAMEBUFFER_INFO_GUID)
        self.assertIsNotNone(entry, f"no framebuffer record: {boot.configuration}")
        holder = efi.containing(boot.memory_map, entry.vendor_table)
        self.assertEqual(holder.type, efi.EfiACPIReclaimMemory, f"record in {holder}")
        record = boot.records[efi.FRAMEBUFFER_INFO_GUID]
        fields = efi.framebuffer_fields(record)
        base = fields.pop("base_low")
        self.assertEqual(fields, dict(
            video_type=0x70, width=width, height=height, depth=32,
            framebuffer_bytes=width * 4 * height, line_bytes=width * 4,
            red_bits=8, red_shift=16, green_bits=8, green_shift=8, blue_bits=8, blue_shift=0,
            reserved_bits=8, reserved_shift=24, pages=1, capabilities=1, base_high=0))
        self.assertEqual(efi.framebuffer_unnamed_bytes(record), bytes(29))
        self.assertEqual(boot.report["fb"], base, "the probe found another record")

    def check_screen(self, boot, width, height):
        """Every pixel of the scanout is the probe's band for its column."""
        self.assertEqual(boot.screen[:2], (width, height), "the display is not the record's mode")
        row = band_row(width)
        pixels = boot.screen[2]
        wrong = [y for y in range(height) if pixels[y * width * 3:(y + 1) * width * 3] != row]
        self.assertEqual(wrong[:10], [], f"{len(wrong)} lines differ from the probe's drawing")

    def test_requests_on_ramfb(self):
        cases = [
            ("no request", "console=ttyAMA0", (800, 600), []),
            ("a listed resolution", "video=efifb:1024x768", (1024, 768), []),
            ("a listed resolution with its format", "video=efifb:640x480-bgr", (640, 480), []),
            ("auto", "video=efifb:auto", (1024, 768), []),
            ("a mode number", "video=efifb:mode=0", (640, 480), []),
            ("a resolution not listed", "video=efifb:1280x1024", (800, 600),
             ["ERROR: Couldn't find requested mode"]),
            ("a format not offered", "video=efifb:1024x768-rgb", (800, 600),
             ["ERROR: Couldn't find requested mode"]),
            ("a mode number not offered", "video=efifb:mode=3", (800, 600),
             ["ERROR: Requested mode is invalid"]),
        ]
        for label, line, (width, height), messages in cases:
            with self.subTest(label, command_line=line):
                boot = self.boot(label, line)
                checks.check_handover(self, boot, Expect(line, messages=messages))
                self.check_record(boot, width, height)
                self.check_screen(boot, width, height)

    def test_list_waits_for_a_key(self):
        line = "video=efifb:list"
        prompt = re.compile(re.escape(LIST_PROMPT))
        handed_over = [(uefi.HANDOVER, re.compile(uefi.WAIT_LINE))]
        for label, key in (("a key at the prompt", "x"), ("no key", None)):
            with self.subTest(label):
                waited = {}

                def type_key(qemu):
                    # The wall clock runs at least as fast as the firmware's
                    # timer: the time-out cannot end the wait sooner.
                    self.assertEqual(qemu.wait_for([("prompt", prompt)], 120), "prompt",
                                     qemu.console[-2000:])
                    start = time.monotonic()
                    if key:
                        qemu.send(key)
                    qemu.wait_for(handed_over, 60)
                    waited["seconds"] = time.monotonic() - start

                boot = self.boot(label, line, serial_input=True, on_start=type_key)
                checks.check_handover(self, boot, Expect(line))
                lines = boot.console.splitlines()
                modes = [f"Mode {n:3d} {'*' if (w, h) == (800, 600) else ' '} : "
                         f"Resolution {w}x{h}-bgr" for n, (w, h) in enumerate(RAMFB_MODES)]
                at = lines.index("Available graphics modes are 0-2")
                self.assertEqual(lines[at + 1:at + 8], [
                    "  * = current mode", "  - = unusable mode", *modes, "", LIST_PROMPT])
                if key:
                    self.assertLess(waited["seconds"], KEY_WAIT_SECONDS - 2,
                                    "the key did not end the wait")
                else:
                    self.assertGreaterEqual(waited["seconds"], KEY_WAIT_SECONDS - 0.5,
                                            "the wait ended before its time-out")
                self.check_record(boot, 800, 600)
                self.check_screen(boot, 800, 600)

    def test_blt_only_display_gets_no_record(self):
        for line in ("console=ttyAMA0", "video=efifb:auto"):
            with self.subTest(command_line=line):
                boot = self.boot("virtio-gpu", line, devices=("-device", "virtio-gpu-pci"))
                checks.check_handover(self, boot, Expect(line))
                self.assertIsNone(boot.table(efi.FRAMEBUFFER_INFO_GUID), boot.configuration)
                self.assertIsNone(boot.report["fb"])


class UBootGraphics(unittest.TestCase):
    def test_no_graphics_output_no_record(self):
        work = uefi.Workdir("tovak-uboot-gfx-")
        try:
            for line in ("console=ttyAMA0", "video=efifb:auto", "video=efifb:list"):
                with self.subTest(command_line=line):
                    boot = uefi.boot_uboot(work.new(line), uefi.image_path("probe-uefidraw"), line)
                    checks.check_handover(self, boot, Expect(line))
                    self.assertIsNone(boot.table(efi.FRAMEBUFFER_INFO_GUID), boot.configuration)
                    self.assertNotIn("graphics modes", boot.console)
                    self.assertIsNone(boot.report["fb"])
        finally:
            work.cleanup()


if __name__ == "__main__":
    unittest.main()

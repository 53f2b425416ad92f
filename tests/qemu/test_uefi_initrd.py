"""The initial RAM disk and the files named on the command line, on real
firmware.

Routes:
- LoadFile2: EDK2 with QEMU's -initrd offers the file through a LoadFile2
  provider on the initial RAM disk's vendor media path (and appends
  " initrd=initrd" to the load options, which must then not be used);
  what it delivers is measured into PCR 9.
- "initrd=" files: the image started by EDK2's UEFI Shell from a FAT disk
  (names relative to the image's volume, or device-path text naming a
  second disk), and by U-Boot's bootefi from a FAT virtio disk (U-Boot has
  no device-path-from-text protocol: the image's own volume is used).
- Boot managers: the UEFI Shell's initrd command and U-Boot's boot manager
  (LoadFile2), and systemd-boot entries with an initrd line: one that starts
  the image as a kernel image (LoadFile2, with "initrd=" in front of the
  options as well) and one that starts it as an EFI program ("initrd=" of
  its options).

After the hand-over the harness reads the configuration table of the
initial RAM disk (initrd_location_table: base, size) and the bytes it
names from guest memory, and the final memory map from the devicetree.
"""
import hashlib
import os
import re
import struct
import unittest
import zlib

import uefi  # first: it puts its helper modules (uefi/) on the path
import efi_tables as efi
import fat_disk
import fdt
import handover_checks as checks
import swtpm
from handover_checks import Expect

FROM_PROVIDER = uefi.STUB + "Loaded initrd from TOVAK_EFI_INITRD_MEDIA_GUID device path"
FROM_OPTION = uefi.STUB + "Loaded initrd from command line option"
MEASURED = uefi.STUB + "Measured initrd data into PCR 9"
SHELL_RETURNED = "TOVAK-SHELL-RETURNED"
SHELL_STOPS = [
    (uefi.HANDOVER, re.compile(uefi.WAIT_LINE)),
    (uefi.RETURNED, re.compile(rf"^{SHELL_RETURNED}", re.M)),
    (uefi.CRASHED, uefi.EDK2_CRASH),
]
# Where the UEFI Shell's disks sit on the PCI bus: the image's first (FS0).
IMAGE_DISK_SLOT = 4
SECOND_DISK_SLOT = 5
MARKER_DTS = """/dts-v1/;
/ {
	#address-cells = <2>;
	#size-cells = <2>;
	tovak-file-marker { value = <0x5678>; };
	memory@40000000 { device_type = "memory"; reg = <0x0 0x40000000 0x0 0x40000000>; };
};
"""


def data(size, seed):
    """Bytes that no two files of a test share, and that do not compress."""
    out = bytearray()
    block = seed.to_bytes(4, "little")
    while len(out) < size:
        block = zlib.crc32(block).to_bytes(4, "little") + block[:60]
        out += block
    return bytes(out[:size])


def hard_limit(boot):
    """The highest end of the initial RAM disk: the kernel destination
    rounded down to 4 MiB, plus 512 MiB."""
    return (boot.report["pc"] & ~0x3fffff) + 0x20000000


def check_initrd(test, boot, expected):
    """The table names exactly `expected`, in whole EfiLoaderData pages that
    end below the hard limit."""
    test.assertIsNotNone(boot.table(efi.INITRD_MEDIA_GUID), "no initrd_location_table installed")
    base, size = struct.unpack("<II", boot.records[efi.INITRD_MEDIA_GUID])
    test.assertEqual(size, len(expected))
    test.assertEqual(zlib.crc32(boot.initrd), zlib.crc32(expected), "the initial RAM disk's bytes")
    test.assertEqual(base % efi.PAGE, 0, f"initrd at {base:#x}")
    end = base + (size + efi.PAGE - 1) // efi.PAGE * efi.PAGE
    test.assertEqual(efi.types_over(boot.memory_map, base, end), {efi.EfiLoaderData},
                     f"initrd pages {base:#x}..{end:#x} in the final map")
    test.assertLessEqual(end, hard_limit(boot))
    record = efi.containing(boot.memory_map, boot.table(efi.INITRD_MEDIA_GUID).vendor_table)
    test.assertIsNotNone(record)
    test.assertEqual(record.type, efi.EfiLoaderData, "the table's record")


def check_no_initrd(test, boot):
    test.assertIsNone(boot.table(efi.INITRD_MEDIA_GUID), "an initrd_location_table was installed")
    test.assertNotIn(FROM_PROVIDER, boot.stub_lines())
    test.assertNotIn(FROM_OPTION, boot.stub_lines())


# The tagged events of PCR 9: the load options, then the initial RAM disk.
LOAD_OPTIONS_EVENT = struct.pack("<II", 0x8F3B22ED, 26) + b"LOADED_IMAGE::LoadOptions\0"
INITRD_EVENT = struct.pack("<II", 0x8F3B22EC, 13) + b"Tovak initrd\0"


def pcr9_events(test, boot):
    """The PCR 9 events of the measurement log: those of the stub's copy
    (made before the initial RAM disk is loaded), then those that the
    firmware's final-events table holds."""
    record = boot.records.get(efi.MEASUREMENT_LOG_GUID)
    test.assertIsNotNone(record, "no measurement-log table")
    log_size = struct.unpack_from("<I", record, 0)[0]
    log = record[9:9 + log_size]
    algorithms, header_size = efi.parse_log_header(log)
    events = efi.parse_events(log[header_size:], algorithms)
    final = boot.records.get(efi.TCG2_FINAL_EVENTS_GUID)
    test.assertIsNotNone(final, "no final-events table")
    events += efi.parse_events(final[16:], algorithms, struct.unpack_from("<Q", final, 8)[0])
    return [e for e in events if e.pcr == 9]


def check_pcr9(test, boot, pcr9, load_options, initrd=None):
    """PCR 9 (`pcr9`: bank -> value, read after the hand-over) replays in
    every bank to the load options and, when `initrd` is given, then the
    initial RAM disk's bytes; the log's PCR 9 events are exactly those,
    tagged, with the digests of what they measured."""
    test.assertEqual(sorted(pcr9), ["sha1", "sha256", "sha384", "sha512"])
    options = uefi.utf16_load_options(load_options)
    measured = [options] if initrd is None else [options, initrd]
    for bank, value in pcr9.items():
        test.assertEqual(value.hex(), efi.extend(bank, *measured).hex(), f"PCR 9, {bank} bank")
    events = pcr9_events(test, boot)
    tags = [LOAD_OPTIONS_EVENT] if initrd is None else [LOAD_OPTIONS_EVENT, INITRD_EVENT]
    test.assertEqual([(e.type, e.data) for e in events], [(efi.EV_EVENT_TAG, tag) for tag in tags])
    for event, block in zip(events, measured):
        for bank in pcr9:
            test.assertEqual(event.digests[bank], hashlib.new(bank, block).digest(),
                             f"the {bank} digest of the event {event.data!r}")


def make_dtb(work):
    dtb = fdt.compile_source(MARKER_DTS, os.path.join(work, "marker.dtb"))
    with open(dtb, "rb") as f:
        return f.read()


def boot_shell(work, command, files, second_files=None, image="probe-uefi"):
    """Runs `command` (the image is \\tovak.efi on FS0) from the UEFI Shell's
    startup.nsh on a FAT disk that also holds `files`; `second_files` make a
    second FAT disk (FS1)."""
    with open(uefi.image_path(image), "rb") as f:
        files = dict(files, **{"tovak.efi": f.read()})
    files["startup.nsh"] = f"fs0:\r\n{command}\r\necho {SHELL_RETURNED}\r\n".encode()
    disk = fat_disk.make_fat(os.path.join(work, "disk0.img"), files)
    args = ["-drive", f"if=none,id=disk0,format=raw,file={disk}",
            "-device", f"virtio-blk-pci,drive=disk0,addr={IMAGE_DISK_SLOT:#x}"]
    if second_files is not None:
        second = fat_disk.make_fat(os.path.join(work, "disk1.img"), second_files)
        args += ["-drive", f"if=none,id=disk1,format=raw,file={second}",
                 "-device", f"virtio-blk-pci,drive=disk1,addr={SECOND_DISK_SLOT:#x}"]
    return uefi.boot_edk2(work, uefi.image_path(image), None, kernel=False, extra_args=args,
                          stops=SHELL_STOPS, timeout=180)


def boot_uboot_from_disk(work, disk, bootcmd, line, bootargs, hyp):
    """Runs U-Boot's `bootcmd` with the FAT image `disk` on a virtio block
    device; `bootargs` goes to U-Boot's environment (None: none), `line` is
    the command line the image is expected to see."""
    flash = uefi.uboot_flash(work, bootcmd, bootargs)
    args = ["-bios", uefi.harness.UBOOT,
            "-drive", f"if=pflash,format=raw,unit=1,file={flash}",
            "-drive", f"if=none,id=disk0,format=raw,file={disk}",
            "-device", "virtio-blk-device,drive=disk0"]
    boot = uefi.Boot("uboot-hyp" if hyp else "uboot", line, uefi.image_path("probe-uefi"))
    uefi.run_boot(boot, args, uefi.UBOOT_STOPS, work, 60,
                  machine="virt,virtualization=on" if hyp else "virt")
    return boot


class LoadFile2OnEdk2(unittest.TestCase):
    """QEMU -initrd: EDK2's provider on the vendor media path."""

    @classmethod
    def setUpClass(cls):
        cls.work = uefi.Workdir("tovak-initrd-lf2-")
        cls.initrd = os.path.join(cls.work.path, "initrd.img")
        cls.initrd_bytes = data(5 * 1024 * 1024 + 123, 1)
        with open(cls.initrd, "wb") as f:
            f.write(cls.initrd_bytes)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_provider_route(self):
        line = "console=ttyAMA0"
        boot = uefi.boot_edk2(self.work.new("provider"), uefi.image_path("probe-uefi"), line,
                              initrd=self.initrd)
        checks.check_handover(self, boot, Expect(line, bootargs=line + " initrd=initrd"))
        check_initrd(self, boot, self.initrd_bytes)
        # "initrd=initrd" is in the options, and names a file of the same
        # bytes on the image's volume: only the console tells the route.
        lines = boot.stub_lines()
        self.assertIn(FROM_PROVIDER, lines)
        self.assertNotIn(FROM_OPTION, lines)
        self.assertLess(lines.index(FROM_PROVIDER),
                        lines.index(uefi.STUB + checks.FIRMWARE_DEVICETREE))

    def test_noinitrd(self):
        line = "noinitrd console=ttyAMA0"
        boot = uefi.boot_edk2(self.work.new("noinitrd"), uefi.image_path("probe-uefi"), line,
                              initrd=self.initrd)
        checks.check_handover(self, boot, Expect(line, bootargs=line + " initrd=initrd"))
        check_no_initrd(self, boot)

    def test_measured_into_pcr9(self):
        # PCR 9 replays to the load options, then the initial RAM disk's
        # bytes, in every bank; nothing else extends it.
        line = "console=ttyAMA0 tovak.measured=1"
        work = self.work.new("tpm")
        tpm = swtpm.Swtpm(work)
        try:
            boot = uefi.boot_edk2(work, uefi.image_path("probe-uefi"), line, initrd=self.initrd, tpm=tpm)
            banks = tpm.banks()
            pcr9 = {bank: tpm.pcr(9, bank) for bank in banks}
        finally:
            tpm.stop()
        checks.check_handover(self, boot, Expect(line, bootargs=line + " initrd=initrd"))
        check_initrd(self, boot, self.initrd_bytes)
        self.assertIn(MEASURED, boot.stub_lines())
        self.assertEqual(sorted(banks), ["sha1", "sha256", "sha384", "sha512"])
        check_pcr9(self, boot, pcr9, line + " initrd=initrd", self.initrd_bytes)

    def test_large_kernel_with_initrd(self):
        # A 40 MiB kernel: its region grows past the 32 MiB minimum to the
        # kernel's size plus the 20 KiB below kernel_destination, in whole
        # pages, and the initial RAM disk lies outside it.
        line = "console=ttyAMA0"
        image = uefi.image_path("probe-uefi40m")
        boot = uefi.boot_edk2(self.work.new("40m"), image, line, initrd=self.initrd)
        checks.check_handover(self, boot, Expect(line, bootargs=line + " initrd=initrd"))
        check_initrd(self, boot, self.initrd_bytes)
        kernel = os.path.join(uefi.IMAGES, "..", "kernels", "probe-uefi40m.bin")
        kernel_bytes = os.path.getsize(kernel)
        self.assertGreater(kernel_bytes, uefi.REGION_SIZE)
        below = uefi.KERNEL_LOAD_OFFSET - uefi.REGION_OFFSET
        region_bytes = (kernel_bytes + below + efi.PAGE - 1) // efi.PAGE * efi.PAGE
        region = boot.report["pc"] - uefi.KERNEL_LOAD_OFFSET + uefi.REGION_OFFSET
        self.assertEqual(efi.types_over(boot.memory_map, region, region + region_bytes),
                         {efi.EfiLoaderData}, "the kernel region of a 40 MiB kernel")
        base, size = struct.unpack("<II", boot.records[efi.INITRD_MEDIA_GUID])
        self.assertTrue(base + size <= region or base >= region + region_bytes,
                        f"initrd {base:#x}+{size:#x} inside the kernel region {region:#x}+{region_bytes:#x}")


class InitrdOptionThroughShell(unittest.TestCase):
    """The image started by the UEFI Shell from a FAT disk: no provider, so
    the "initrd=" files are loaded (and not measured)."""

    @classmethod
    def setUpClass(cls):
        cls.work = uefi.Workdir("tovak-initrd-shell-")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_files_back_to_back_and_a_dtb_file(self):
        # Two files with either separator, one named inside a longer word,
        # one by a name of 300 units (of which the first 255 name a file),
        # and a devicetree file that replaces the firmware's (Secure Boot
        # is off).
        work = self.work.new("files")
        a, b, c, long_file = data(3000, 2), data(70000, 3), data(4096, 4), data(777, 5)
        long_name = "n" * 300
        files = {"a.img": a, "b.img": b, "c.img": c, "n" * 255: long_file, "board.dtb": make_dtb(work)}
        options = f"initrd=\\a.img initrd=/b.img xinitrd=c.img initrd={long_name} dtb=\\board.dtb"
        boot = boot_shell(work, "\\tovak.efi " + options, files)
        line = "\\tovak.efi " + options
        checks.check_handover(self, boot, Expect(line, devicetree_line="Using DTB from command line"))
        check_initrd(self, boot, a + b + c + long_file)
        self.assertIn(FROM_OPTION, boot.stub_lines())
        self.assertNotIn(MEASURED, boot.stub_lines())
        self.assertEqual(boot.fdt.node("/tovak-file-marker").u32("value"), 0x5678)
        self.assertIsNone(boot.firmware_fdt.node("/tovak-file-marker"))

    def test_file_on_a_second_disk_by_device_path(self):
        # The name is device-path text (as the shell's "map -v" prints the
        # disk) with the file's path; the image's disk has no such file.
        work = self.work.new("second-disk")
        a, d = data(1000, 6), data(20000, 7)
        options = (f"initrd=\\a.img initrd=PciRoot(0x0)/Pci({SECOND_DISK_SLOT:#x},0x0)/\\dir\\d.img")
        boot = boot_shell(work, "\\tovak.efi " + options, {"a.img": a}, {"dir/d.img": d})
        checks.check_handover(self, boot, Expect("\\tovak.efi " + options))
        check_initrd(self, boot, a + d)
        self.assertIn(FROM_OPTION, boot.stub_lines())

    def test_missing_file(self):
        work = self.work.new("missing")
        options = "initrd=\\a.img initrd=\\missing.img"
        boot = boot_shell(work, "\\tovak.efi " + options, {"a.img": data(100, 8)})
        checks.check_handover(self, boot, Expect("\\tovak.efi " + options, messages=[
            "ERROR: Failed to open file: missing.img",
            "ERROR: Failed to load initrd: 0x8000000e"]))
        check_no_initrd(self, boot)


class InitrdOptionOnUboot(unittest.TestCase):
    """U-Boot's bootefi of the image loaded from a FAT virtio disk."""

    @classmethod
    def setUpClass(cls):
        cls.work = uefi.Workdir("tovak-initrd-uboot-")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_bootefi_from_disk(self):
        a, b = data(5000, 9), data(300000, 10)
        for hyp in (False, True):
            with self.subTest(hyp=hyp):
                work = self.work.new(f"uboot-hyp-{hyp}")
                with open(uefi.image_path("probe-uefi"), "rb") as f:
                    image = f.read()
                disk = fat_disk.make_fat(os.path.join(work, "disk.img"),
                                         {"tovak.efi": image, "a.img": a, "dir/b.img": b})
                # The environment file takes "\\" for one backslash.
                line = "initrd=/a.img initrd=\\dir\\b.img"
                bootcmd = ("virtio scan; load virtio 0 0x40400000 tovak.efi; "
                           f"bootefi 0x40400000 ${{fdtcontroladdr}}; echo {uefi.UBOOT_RETURNED}; poweroff")
                boot = boot_uboot_from_disk(work, disk, bootcmd, line, line.replace("\\", "\\\\"), hyp)
                checks.check_handover(self, boot, Expect(line, mode=checks.HYP if hyp else checks.SVC))
                check_initrd(self, boot, a + b)
                self.assertIn(FROM_OPTION, boot.stub_lines())


# systemd-boot for 32-bit ARM: tools/deps.sh takes it out of Debian's
# systemd-boot-efi package of architecture armhf into its cache, and the
# build passes its path on.
SYSTEMD_BOOT = os.environ.get("SYSTEMD_BOOT_EFI", "")
INITRD_MEDIA_NODE = (bytes([4, 3, 20, 0]) + efi.INITRD_MEDIA_GUID.bytes_le)
END_INSTANCE = bytes([0x7f, 0x01, 4, 0])
END_ENTIRE = bytes([0x7f, 0xff, 4, 0])


def file_path_node(path):
    name = (path + "\0").encode("utf-16-le")
    return struct.pack("<BBH", 4, 4, 4 + len(name)) + name


def mbr_partition_node(sectors):
    """HD(1,MBR,signature,0x800,sectors): the partition of make_partitioned_fat."""
    signature = struct.pack("<I", fat_disk.MBR_SIGNATURE) + bytes(12)
    return struct.pack("<BBHIQQ16sBB", 4, 1, 42, 1, fat_disk.PARTITION_START, sectors, signature, 1, 1)


def load_option(description, paths, optional_data):
    """An EFI_LOAD_OPTION: attributes LOAD_OPTION_ACTIVE, the path list, the
    description, then the optional data."""
    text = (description + "\0").encode("utf-16-le")
    return struct.pack("<IH", 1, len(paths)) + text + paths + optional_data


class BootManagers(unittest.TestCase):
    """Boot managers that start the image and offer the initial RAM disk
    through LoadFile2 themselves."""

    @classmethod
    def setUpClass(cls):
        cls.work = uefi.Workdir("tovak-initrd-managers-")
        with open(uefi.image_path("probe-uefi"), "rb") as f:
            cls.image = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def check_provider_route(self, boot, expected):
        check_initrd(self, boot, expected)
        self.assertIn(FROM_PROVIDER, boot.stub_lines())
        self.assertNotIn(FROM_OPTION, boot.stub_lines())

    def test_shell_initrd_command(self):
        work = self.work.new("shell-initrd")
        initrd = data(600000, 11)
        command = "initrd \\initrd.img\r\n\\tovak.efi console=ttyAMA0"
        boot = boot_shell(work, command, {"initrd.img": initrd})
        checks.check_handover(self, boot, Expect("\\tovak.efi console=ttyAMA0"))
        self.check_provider_route(boot, initrd)

    # Boot Loader Specification entries with an initrd line, by the key that
    # names the image: (key, the entry's options line, the load options the
    # image gets, whether systemd-boot offers the file through LoadFile2).
    # The first key is systemd-boot's key for an EFI kernel image: it then
    # provides LoadFile2 and puts "initrd=" in front of the options, and the
    # LoadFile2 route wins (measured). "efi" starts an EFI program, for which
    # systemd-boot 252 offers no provider: the "initrd=" file of the options
    # is loaded from the image's own volume, not measured.
    SYSTEMD_BOOT_ENTRIES = [
        ("linux", "console=ttyAMA0 tovak.entry=1",
         "initrd=\\initrd.img console=ttyAMA0 tovak.entry=1", True),
        ("efi", "initrd=\\initrd.img console=ttyAMA0 tovak.entry=2",
         "initrd=\\initrd.img console=ttyAMA0 tovak.entry=2", False),
    ]

    def test_systemd_boot_entry(self):
        self.assertTrue(os.path.isfile(SYSTEMD_BOOT),
                        f"no systemd-boot for ARM at {SYSTEMD_BOOT!r} (tools/deps.sh fetches it)")
        with open(SYSTEMD_BOOT, "rb") as f:
            manager = f.read()
        initrd = data(700000, 12)
        for key, options, load_options, provider in self.SYSTEMD_BOOT_ENTRIES:
            with self.subTest(key=key):
                work = self.work.new(f"systemd-boot-{key}")
                entry = f"title T\n{key} /tovak.efi\ninitrd /initrd.img\noptions {options}\n"
                files = {"EFI/BOOT/BOOTARM.EFI": manager, "tovak.efi": self.image, "initrd.img": initrd,
                         "loader/loader.conf": b"default tovak.conf\ntimeout 0\n",
                         "loader/entries/tovak.conf": entry.encode()}
                disk = fat_disk.make_fat(os.path.join(work, "disk.img"), files)
                tpm = swtpm.Swtpm(work)
                try:
                    boot = uefi.boot_edk2(work, uefi.image_path("probe-uefi"), None, kernel=False, tpm=tpm,
                                          extra_args=["-drive", f"if=none,id=disk0,format=raw,file={disk}",
                                                      "-device", "virtio-blk-pci,drive=disk0",
                                                      "-boot", "menu=on,splash-time=0"],
                                          stops=SHELL_STOPS)
                    pcr9 = {bank: tpm.pcr(9, bank) for bank in tpm.banks()}
                finally:
                    tpm.stop()
                # The command line is the load options as systemd-boot passes them.
                checks.check_handover(self, boot, Expect(load_options))
                check_initrd(self, boot, initrd)
                lines = boot.stub_lines()
                if provider:
                    self.assertIn(FROM_PROVIDER, lines)
                    self.assertNotIn(FROM_OPTION, lines)
                    self.assertIn(MEASURED, lines)
                    check_pcr9(self, boot, pcr9, load_options, initrd)
                else:
                    self.assertIn(FROM_OPTION, lines)
                    self.assertNotIn(FROM_PROVIDER, lines)
                    self.assertNotIn(MEASURED, lines)
                    check_pcr9(self, boot, pcr9, load_options)

    def test_uboot_boot_manager(self):
        # A Boot0001 option whose second path instance is the vendor media
        # node followed by the initial RAM disk's file: U-Boot's boot manager
        # offers that file through LoadFile2.
        line = "console=ttyAMA0 tovak.bootmgr=1"
        initrd = data(400000, 13)
        for hyp in (False, True):
            with self.subTest(hyp=hyp):
                work = self.work.new(f"uboot-bootmgr-{hyp}")
                disk = os.path.join(work, "disk.img")
                _, sectors = fat_disk.make_partitioned_fat(disk, {"tovak.efi": self.image,
                                                                  "initrd.img": initrd})
                partition = mbr_partition_node(sectors)
                paths = (partition + file_path_node("\\tovak.efi") + END_INSTANCE + INITRD_MEDIA_NODE +
                         partition + file_path_node("\\initrd.img") + END_ENTIRE)
                option = load_option("Tovak", paths, uefi.utf16_load_options(line))
                fat_disk._fill(disk, {"boot0001.bin": option, "bootorder.bin": b"\x01\x00"},
                               f"@@{fat_disk.PARTITION_START * fat_disk.SECTOR}")
                bootcmd = ("virtio scan; load virtio 0:1 0x40400000 /boot0001.bin; "
                           "env set -e -nv -bs -rt -i 0x40400000:${filesize} Boot0001; "
                           "load virtio 0:1 0x40400000 /bootorder.bin; "
                           "env set -e -nv -bs -rt -i 0x40400000:${filesize} BootOrder; "
                           f"bootefi bootmgr ${{fdtcontroladdr}}; echo {uefi.UBOOT_RETURNED}; poweroff")
                boot = boot_uboot_from_disk(work, disk, bootcmd, line, None, hyp)
                checks.check_handover(self, boot, Expect(line, mode=checks.HYP if hyp else checks.SVC))
                self.check_provider_route(boot, initrd)


if __name__ == "__main__":
    unittest.main()

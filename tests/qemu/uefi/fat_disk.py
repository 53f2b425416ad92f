"""FAT disk images for the firmware-path tests, made with mtools and
dosfstools: a whole-disk FAT file system, or one FAT partition on an MBR
disk (for U-Boot's boot manager, which names a partition in its paths)."""
import os
import struct
import subprocess

SECTOR = 512
PARTITION_START = 2048          # sectors: 1 MiB
MBR_SIGNATURE = 0x1234abcd


def _fill(image, files, offset=""):
    """Copies {name on the disk: bytes} into the FAT file system of `image`
    (at `offset`, an mtools "@@" suffix); directories are made as needed."""
    made = set()
    for name, data in files.items():
        parts = name.strip("/").split("/")
        for i in range(1, len(parts)):
            directory = "/".join(parts[:i])
            if directory not in made:
                subprocess.run(["mmd", "-D", "s", "-i", image + offset, "::/" + directory],
                               check=True, capture_output=True)
                made.add(directory)
        source = image + ".file"
        with open(source, "wb") as f:
            f.write(data)
        subprocess.run(["mcopy", "-o", "-i", image + offset, source, "::/" + "/".join(parts)],
                       check=True, capture_output=True)
        os.unlink(source)


def make_fat(path, files, size_mb=32):
    """A disk that is one FAT file system holding `files`."""
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run(["mkfs.vfat", "-C", path, str(size_mb * 1024)], check=True, capture_output=True)
    _fill(path, files)
    return path


def make_partitioned_fat(path, files, size_mb=64):
    """An MBR disk with one FAT partition from sector 2048 to the end, the
    disk signature MBR_SIGNATURE. Returns (path, partition sectors)."""
    total = size_mb * 1024 * 1024 // SECTOR
    sectors = total - PARTITION_START
    with open(path, "wb") as f:
        f.truncate(total * SECTOR)
    subprocess.run(["mkfs.vfat", "--offset", str(PARTITION_START), path, str(sectors * SECTOR // 1024)],
                   check=True, capture_output=True)
    with open(path, "r+b") as f:
        f.seek(440)
        f.write(struct.pack("<I", MBR_SIGNATURE) + b"\0\0")
        # One entry: not bootable, type 0x0c (FAT32 LBA), CHS fields unused.
        f.write(struct.pack("<B3sB3sII", 0, b"\xfe\xff\xff", 0x0c, b"\xfe\xff\xff",
                            PARTITION_START, sectors))
        f.seek(510)
        f.write(b"\x55\xaa")
    _fill(path, files, f"@@{PARTITION_START * SECTOR}")
    return path, sectors

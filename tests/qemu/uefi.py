"""Booting the image as an EFI application and reading what the kernel gets.

Two firmwares on `-M virt -cpu cortex-a15 -m 1024`:
- EDK2 (AAVMF32 code + a private copy of the VARS file), which starts the
  image given with `-kernel` and passes `-append` as its load options;
- U-Boot, whose flash environment runs `bootefi` on the image placed in RAM
  by QEMU's loader, with `bootargs` as the load options and U-Boot's own
  devicetree; in SVC, or in HYP with `virtualization=on`.

The payload is a waiting probe (probe-uefi, probe-uefi4m, probe-uefi40m,
and probe-uefidraw, which first draws on the framebuffer that the framebuffer
record describes): after its report it prints TOVAK-PROBE-WAIT and spins
with the MMU off. The harness then reads
physical memory through the QEMU monitor (pmemsave): the devicetree at r2,
the system table and memory map named in /chosen, the configuration tables
and the records they point at (with the bytes of the initial RAM disk
that its table names), and finds the loaded image in the map. A run
in which the firmware got control back (the image returned or was refused),
crashed, or hung ends early with that outcome and its console.
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "uefi"))

import efi_tables as efi  # noqa: E402
import fdt  # noqa: E402
import harness  # noqa: E402

AAVMF_CODE = os.environ.get("AAVMF_CODE", "/usr/share/AAVMF/AAVMF32_CODE.fd")
AAVMF_VARS = os.environ.get("AAVMF_VARS", "/usr/share/AAVMF/AAVMF32_VARS.fd")
IMAGES = os.environ.get("TOVAK_IMAGES", "")

MEMORY_MB = 1024
UBOOT_LOAD_ADDRESS = 0x40400000
UBOOT_DEVICETREE_ADDRESS = 0x4a000000
UBOOT_ENV_SIZE = 0x40000
FLASH_BANK_SIZE = 64 << 20

KERNEL_LOAD_OFFSET = 0x8000
KERNEL_BASE_ALIGN = 0x200000
REGION_OFFSET = 0x3000          # the kernel region starts 12 KiB above kernel_base
REGION_SIZE = 0x2000000
DEVICETREE_BUFFER = 0x200000

WAIT_LINE = "TOVAK-PROBE-WAIT"
STUB = "EFI stub: "
UBOOT_RETURNED = "TOVAK-BOOTEFI-RETURNED"
ANSI = re.compile(r"\x1b(\[[0-9;?=]*[A-Za-z]|[78])")

# How a run can end.
HANDOVER = "handover"   # the waiting probe reported
RETURNED = "returned"   # the firmware has control again
CRASHED = "crashed"     # the firmware reported an exception
EXITED = "exited"       # QEMU ended by itself
TIMEOUT = "timeout"

# EDK2's exception reports: "Synchronous Exception at ..." on AArch64, and on
# 32-bit ARM "<type> Exception PC at ...", the type being one of "Undefined
# OpCode", "Prefetch Abort", "Data Abort", ...
EDK2_CRASH = re.compile(r"Synchronous Exception|[A-Za-z][A-Za-z ]* Exception PC at")

EDK2_STOPS = [
    (HANDOVER, re.compile(WAIT_LINE)),
    (RETURNED, re.compile(r"^BdsDxe: ", re.M)),
    (CRASHED, EDK2_CRASH),
]
UBOOT_STOPS = [
    (HANDOVER, re.compile(WAIT_LINE)),
    (RETURNED, re.compile(UBOOT_RETURNED)),
    (CRASHED, re.compile(r"(data abort|prefetch abort|undefined instruction)", re.I)),
]


def clean(text):
    return ANSI.sub("", text).replace("\r", "")


def image_path(name):
    return os.path.join(IMAGES, name + ".img")


def image_name(path):
    """The build's name of an image file (copies keep the file name)."""
    return os.path.basename(path)[:-len(".img")]


def image_symbols(name):
    return harness.load_symbols(os.path.join(IMAGES, name + ".syms"))


def utf16_load_options(command_line):
    """LoadOptions as both firmwares build them from a text: UTF-16 with
    the terminating NUL counted."""
    return (command_line + "\0").encode("utf-16-le")


class Qemu:
    """One QEMU process: the console (serial and semihosting) on a pipe read
    by a thread, the monitor on a unix socket. With serial_input, what
    send() writes reaches the serial line as typed keys."""

    def __init__(self, args, workdir, machine="virt", serial_input=False):
        self.workdir = workdir
        self.monitor_path = os.path.join(workdir, "monitor.sock")
        cmd = [harness.QEMU, "-M", machine, "-cpu", "cortex-a15", "-m", str(MEMORY_MB)]
        cmd += args
        cmd += ["-display", "none", "-serial", "stdio", "-no-reboot", *harness.NO_DEFAULT_DEVICES,
                "-monitor", f"unix:{self.monitor_path},server=on,wait=off",
                "-semihosting-config", "enable=on,target=native"]
        self.cmd = cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if serial_input else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._data = bytearray()
        self._eof = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()
        self._monitor = None

    def _pump(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self._cond:
                if not chunk:
                    self._eof = True
                    self._cond.notify_all()
                    return
                self._data += chunk
                self._cond.notify_all()

    @property
    def console(self):
        with self._cond:
            return clean(self._data.decode(errors="replace"))

    def wait_for(self, stops, timeout):
        """The key of the first of `stops` whose pattern shows in the
        console, EXITED when QEMU ends first, TIMEOUT after `timeout` s."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                text = clean(self._data.decode(errors="replace"))
                for key, pattern in stops:
                    if pattern.search(text):
                        return key
                if self._eof:
                    return EXITED
                left = deadline - time.monotonic()
                if left <= 0:
                    return TIMEOUT
                self._cond.wait(min(left, 0.5))

    def monitor(self, command):
        if self._monitor is None:
            s = socket.socket(socket.AF_UNIX)
            for _ in range(100):
                try:
                    s.connect(self.monitor_path)
                    break
                except OSError:
                    time.sleep(0.05)
            s.settimeout(30)
            self._monitor = s
            self._prompt()
        self._monitor.sendall(command.encode() + b"\n")
        return self._prompt()

    def _prompt(self):
        data = b""
        while not data.rstrip().endswith(b"(qemu)"):
            chunk = self._monitor.recv(65536)
            if not chunk:
                raise RuntimeError(f"the QEMU monitor closed: {data[-500:]!r}")
            data += chunk
        return data.decode(errors="replace")

    def read(self, address, size):
        """`size` bytes of guest physical memory from `address`."""
        if size < 0 or size > 256 << 20:
            raise ValueError(f"read of {size:#x} bytes at {address:#x}")
        if size == 0:
            return b""
        path = os.path.join(self.workdir, "pmem.bin")
        reply = self.monitor(f"pmemsave {address:#x} {size:#x} \"{path}\"")
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            raise RuntimeError(f"pmemsave {address:#x} {size:#x} failed: {reply}") from None
        os.unlink(path)
        if len(data) != size:
            raise RuntimeError(f"pmemsave gave {len(data)} of {size} bytes at {address:#x}")
        return data

    def send(self, text):
        """Types `text` on the serial line (serial_input only)."""
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def screendump(self, path):
        """The display's picture as a PPM file at `path`."""
        reply = self.monitor(f"screendump \"{path}\"")
        if not os.path.exists(path):
            raise RuntimeError(f"screendump failed: {reply}")

    def close(self, kill=False):
        """Ends QEMU: through the monitor, or with SIGKILL when `kill` (so
        that QEMU tells its TPM nothing). Returns QEMU's exit status."""
        if self.proc.poll() is None and not kill:
            try:
                self.monitor("quit")
            except (OSError, RuntimeError):
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
        status = self.proc.wait()
        if self.proc.stdin:
            self.proc.stdin.close()
        self._thread.join(10)
        self.proc.stdout.close()
        if self._monitor is not None:
            self._monitor.close()
        return status


class Boot:
    """What one boot left behind. With outcome HANDOVER, the hand-over
    state read from memory; fields that could not be read stay None."""

    def __init__(self, firmware, command_line, image):
        self.firmware = firmware
        self.command_line = command_line
        self.image = image
        self.outcome = None
        self.status = None
        self.console = ""
        self.report = None
        self.fdt = None
        self.system_table_address = None
        self.system_table = None
        self.runtime_services_signature = None
        self.map_record = None
        self.map_record_address = None
        self.memory_map = None
        self.configuration = None
        self.records = {}           # GUID -> bytes of the record it points at
        self.firmware_fdt = None    # the devicetree configuration table
        self.image_base = None
        self.initrd = None          # the bytes the initial RAM disk's table names
        self.read_error = None
        self.vars_file = None       # EDK2: the flash file of the variable store

    def stub_lines(self):
        return [line for line in self.console.splitlines() if line.startswith(STUB)]

    def table(self, guid):
        for entry in self.configuration or []:
            if entry.guid == guid:
                return entry
        return None

    def __repr__(self):
        return (f"Boot({self.firmware}, outcome={self.outcome}, status={self.status}, "
                f"report={self.report}, read_error={self.read_error}, "
                f"console=...{self.console[-3000:]!r})")


# Records of the configuration table that are read whole: GUID -> a
# function of (read, address) giving the bytes.
def _fixed(size):
    return lambda read, address: read(address, size)


def _measurement_log(read, address):
    head = read(address, 12)
    log_size = struct.unpack_from("<I", head, 0)[0]
    return read(address, 12 + log_size)


def _entropy_seed(read, address):
    head = read(address, 4)
    seed_size = struct.unpack_from("<I", head, 0)[0]
    return read(address, 4 + seed_size)


def _devicetree(read, address):
    return read(address, fdt.totalsize(read(address, fdt.HEADER_SIZE)))


def _final_events(read, address):
    head = read(address, 16)
    # The events themselves are walked by the caller; 64 KiB is plenty here.
    return head + read(address + 16, 0x10000)


RECORD_READERS = {
    efi.MEMRESERVE_GUID: _fixed(16),
    efi.BOOT_CPU_STATE_GUID: _fixed(16),
    efi.BOOT_MEMORY_MAP_GUID: _fixed(efi.BOOT_MEMORY_MAP_HEADER),
    efi.MEASUREMENT_LOG_GUID: _measurement_log,
    efi.ENTROPY_SEED_GUID: _entropy_seed,
    efi.DTB_TABLE_GUID: _devicetree,
    efi.TCG2_FINAL_EVENTS_GUID: _final_events,
    efi.FRAMEBUFFER_INFO_GUID: _fixed(efi.FRAMEBUFFER_INFO_SIZE),
    efi.INITRD_MEDIA_GUID: _fixed(8),
}


def read_handover(qemu, boot):
    """Fills `boot` from guest memory after the probe reported."""
    read = qemu.read
    r2 = boot.report["r2"]
    boot.fdt = fdt.Fdt(_devicetree(read, r2))
    chosen = boot.fdt.node("/chosen")
    if chosen is None:
        return
    boot.system_table_address = chosen.u64("tovak,uefi-system-table")
    mmap_start = chosen.u64("tovak,uefi-mmap-start")
    map_bytes = chosen.u32("tovak,uefi-mmap-size")
    descriptor_size = chosen.u32("tovak,uefi-mmap-desc-size")
    if None not in (mmap_start, map_bytes, descriptor_size) and mmap_start < 1 << 32 \
            and 0 < descriptor_size < 0x1000 and map_bytes < 1 << 24:
        boot.map_record_address = mmap_start - efi.BOOT_MEMORY_MAP_HEADER
        boot.map_record = efi.BootMemoryMap(read(boot.map_record_address,
                                                 efi.BOOT_MEMORY_MAP_HEADER))
        boot.memory_map = efi.descriptors(read(mmap_start, map_bytes), map_bytes,
                                          descriptor_size)
    if boot.system_table_address is None or boot.system_table_address >= 1 << 32:
        return
    boot.system_table = st = efi.SystemTable(read(boot.system_table_address,
                                                  efi.SYSTEM_TABLE_SIZE))
    if st.signature != efi.SYSTEM_TABLE_SIGNATURE:
        return
    addresses = efi.AddressMap(boot.memory_map or [])
    if st.runtime_services:
        boot.runtime_services_signature = struct.unpack(
            "<Q", read(addresses.physical(st.runtime_services), 8))[0]
    count = min(st.number_of_table_entries, 256)
    boot.configuration = efi.configuration_entries(
        read(addresses.physical(st.configuration_table), count * efi.CONFIGURATION_ENTRY_SIZE),
        count)
    for entry in boot.configuration:
        reader = RECORD_READERS.get(entry.guid)
        if reader and entry.vendor_table:
            boot.records[entry.guid] = reader(read, addresses.physical(entry.vendor_table))
    if efi.DTB_TABLE_GUID in boot.records:
        boot.firmware_fdt = fdt.Fdt(boot.records[efi.DTB_TABLE_GUID])
    if efi.INITRD_MEDIA_GUID in boot.records:
        base, size = struct.unpack("<II", boot.records[efi.INITRD_MEDIA_GUID])
        boot.initrd = read(base, size)
    if boot.memory_map:
        boot.image_base = find_loaded_image(read, boot.memory_map, boot.image)


def find_loaded_image(read, memory_map, image):
    """The address at which the firmware loaded `image`: the page of an
    EfiLoaderCode range that starts with the image's first 64 bytes (start
    code and boot header, which nothing rewrites)."""
    with open(image, "rb") as f:
        head = f.read(64)
    for d in memory_map:
        if d.type != efi.EfiLoaderCode or d.pages > 0x4000:
            continue
        data = read(d.physical_start, d.pages * efi.PAGE)
        for offset in range(0, len(data), efi.PAGE):
            if data[offset:offset + 64] == head:
                return d.physical_start + offset
    return None


def run_boot(boot, args, stops, workdir, timeout, keep_tpm_state=False, machine="virt",
             serial_input=False, on_start=None, after_handover=None):
    """Runs one boot into `boot`. on_start(qemu) runs first, while the
    firmware boots (to type keys, say); after_handover(qemu, boot) runs
    once the hand-over state is read, with QEMU still running."""
    qemu = Qemu(args, workdir, machine, serial_input=serial_input)
    try:
        if on_start:
            on_start(qemu)
        boot.outcome = qemu.wait_for(stops, timeout)
        if boot.outcome == HANDOVER:
            # The report line precedes the wait line.
            boot.report = harness.parse_report(qemu.console)
            try:
                read_handover(qemu, boot)
                if after_handover:
                    after_handover(qemu, boot)
            except (fdt.FdtError, RuntimeError, ValueError, struct.error) as e:
                boot.read_error = f"{type(e).__name__}: {e}"
    finally:
        boot.status = qemu.close(kill=keep_tpm_state)
        boot.console = qemu.console
        if boot.report is None:
            boot.report = harness.parse_report(boot.console)
    return boot


class Workdir:
    """A temporary directory for the files of one test class."""

    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix)
        self.count = 0

    def new(self, label):
        self.count += 1
        path = os.path.join(self.path, f"{self.count:03d}-{re.sub(r'[^A-Za-z0-9]+', '-', label)[:40]}")
        os.mkdir(path)
        return path

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def edk2_args(vars_file, image=None, command_line=None, initrd=None):
    args = ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={AAVMF_CODE}",
            "-drive", f"if=pflash,format=raw,unit=1,file={vars_file}"]
    if image:
        args += ["-kernel", image]
    if command_line is not None:
        args += ["-append", command_line]
    if initrd:
        args += ["-initrd", initrd]
    return args


def boot_edk2(workdir, image, command_line=None, *, kernel=True, vars_template=AAVMF_VARS,
              initrd=None, tpm=None, extra_args=(), stops=EDK2_STOPS, timeout=120, **hooks):
    """Starts `image` through EDK2's -kernel; returns a Boot. With kernel
    False the caller has placed the image elsewhere (a disk in extra_args)
    and `image` only names it; None boots the firmware alone. `hooks` are
    run_boot's serial_input, on_start and after_handover."""
    vars_file = os.path.join(workdir, "vars.fd")
    # EDK2 now and then stalls for good before its boot manager tries any
    # boot option, so before the image could run. Such a run says nothing
    # about the image: it is run once more from the same start (not with a
    # TPM, whose state the first run has already changed).
    for attempt in range(1 if tpm else 2):
        shutil.copyfile(vars_template, vars_file)
        args = edk2_args(vars_file, image if kernel else None, command_line, initrd)
        if tpm:
            args += tpm.qemu_args()
        args += list(extra_args)
        boot = Boot("edk2", command_line if command_line is not None else "", image)
        boot.vars_file = vars_file
        run_boot(boot, args, stops, workdir, timeout, keep_tpm_state=tpm is not None, **hooks)
        if boot.outcome != TIMEOUT or "BdsDxe: " in boot.console:
            break
        sys.stderr.write("EDK2 stalled before its boot manager; running again\n")
    return boot


def formatted_edk2_vars(workdir):
    """A VARS file that EDK2 has formatted and filled on a first boot
    (without a kernel; ended at the first boot-manager line)."""
    vars_file = os.path.join(workdir, "formatted-vars.fd")
    shutil.copyfile(AAVMF_VARS, vars_file)
    qemu = Qemu(edk2_args(vars_file), workdir)
    outcome = qemu.wait_for([(RETURNED, re.compile(r"^BdsDxe: ", re.M))], 60)
    qemu.close(kill=True)
    if outcome != RETURNED:
        raise RuntimeError(f"EDK2 did not reach its boot manager ({outcome}):\n{qemu.console[-2000:]}")
    return vars_file


def uboot_flash(workdir, bootcmd, bootargs):
    env_txt = os.path.join(workdir, "env.txt")
    flash = os.path.join(workdir, "flash1.img")
    with open(env_txt, "w") as f:
        f.write(f"bootdelay=-2\nbootcmd={bootcmd}\n")
        if bootargs:
            f.write(f"bootargs={bootargs}\n")
    subprocess.run(["mkenvimage", "-s", hex(UBOOT_ENV_SIZE), "-o", flash, env_txt],
                   check=True, capture_output=True)
    os.truncate(flash, FLASH_BANK_SIZE)
    return flash


def boot_uboot(workdir, image, command_line="", *, hyp=False, devicetree=None, tpm=None,
               extra_args=(), before="", stops=UBOOT_STOPS, timeout=60):
    """Starts `image` through U-Boot's bootefi from RAM, with U-Boot's own
    devicetree or the blob file `devicetree`; `bootargs` (the load options)
    is `command_line`. `before`: U-Boot commands run ahead of bootefi."""
    size = os.path.getsize(image)
    tree = f"{UBOOT_DEVICETREE_ADDRESS:#x}" if devicetree else "${fdtcontroladdr}"
    bootcmd = (f"{before + '; ' if before else ''}bootefi {UBOOT_LOAD_ADDRESS:#x}:{size:#x} {tree}; "
               f"echo {UBOOT_RETURNED}; poweroff")
    flash = uboot_flash(workdir, bootcmd, command_line)
    args = ["-bios", harness.UBOOT,
            "-drive", f"if=pflash,format=raw,unit=1,file={flash}",
            "-device", f"loader,file={image},addr={UBOOT_LOAD_ADDRESS:#x},force-raw=on"]
    if devicetree:
        args += ["-device", f"loader,file={devicetree},addr={UBOOT_DEVICETREE_ADDRESS:#x},"
                 "force-raw=on"]
    if tpm:
        args += tpm.qemu_args()
    args += list(extra_args)
    boot = Boot("uboot-hyp" if hyp else "uboot", command_line, image)
    return run_boot(boot, args, stops, workdir, timeout, keep_tpm_state=tpm is not None,
                    machine="virt,virtualization=on" if hyp else "virt")

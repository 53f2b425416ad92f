"""Running boot images under qemu-system-arm and reading the probe's report.

The probe kernel prints one line, "TOVAK-PROBE name=value ...", through
semihosting and stops QEMU with status 0 (image intact) or 3 (CRC
mismatch). Everything here asserts on that line and that status.
"""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

QEMU = os.environ.get("QEMU", "qemu-system-arm")
UBOOT = os.environ.get("UBOOT", "/usr/lib/u-boot/qemu_arm/u-boot.bin")

REPORT = re.compile(r"^TOVAK-PROBE (.*)$", re.M)

# Every QEMU run names its devices: no default network card (its boot ROM
# would come from a package the tests do not need) and no display; the
# legacy boards' built-in sound chips (the PL041 of the Versatile, RealView
# and Versatile Express boards, the TSC2102 of cheetah) play into a silent
# backend, instead of one QEMU picks from the host (PulseAudio, ALSA, ...).
NO_DEFAULT_DEVICES = ["-nic", "none", "-audiodev", "none,id=silent", "-global", "pl041.audiodev=silent"]

PSR_MODE_MASK = 0x1f
PSR_MODE_SVC = 0x13
PSR_MODE_HYP = 0x1a
PSR_F = 0x40
PSR_I = 0x80
PSR_A = 0x100
SCTLR_M = 0x1
SCTLR_C = 0x4


class Run:
    def __init__(self, status, output, report):
        self.status = status
        self.output = output
        self.report = report

    def __repr__(self):
        return f"Run(status={self.status}, report={self.report}, output={self.output[-2000:]!r})"


def parse_report(text):
    m = REPORT.search(text)
    if not m:
        return None
    fields = {}
    for item in m.group(1).split():
        key, _, value = item.partition("=")
        fields[key] = None if value == "-" else (value if key == "crc" else int(value, 16))
    return fields


def run_qemu(args, timeout=60, machine="virt", cpu="cortex-a15", memory="512"):
    """Runs QEMU to completion; returns a Run with the parsed report."""
    cmd = [QEMU, "-M", machine, "-m", str(memory), "-nographic", "-monitor", "none",
           *NO_DEFAULT_DEVICES, "-semihosting-config", "enable=on,target=native"]
    if cpu:
        cmd += ["-cpu", cpu]
    cmd += args
    try:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout)
        status = proc.returncode
        out = proc.stdout.decode(errors="replace") + proc.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        status = "timeout"
        out = (e.stdout or b"").decode(errors="replace") + (e.stderr or b"").decode(errors="replace")
    return Run(status, out, parse_report(out))


def run_until_stuck(args, wait=3.0, machine="virt", cpu="cortex-a15", memory="512"):
    """Runs QEMU for `wait` seconds and returns (pc, output): the program
    counter read through the monitor, for runs that must end in a loop."""
    tmp = tempfile.mkdtemp()
    sock_path = os.path.join(tmp, "mon")
    cmd = [QEMU, "-M", machine, "-m", str(memory), "-display", "none", *NO_DEFAULT_DEVICES,
           "-serial", "null", "-monitor", f"unix:{sock_path},server=on,wait=off",
           "-semihosting-config", "enable=on,target=native"]
    if cpu:
        cmd += ["-cpu", cpu]
    cmd += args
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    try:
        time.sleep(wait)
        if proc.poll() is not None:
            return None, proc.stdout.read().decode(errors="replace")
        s = socket.socket(socket.AF_UNIX)
        for _ in range(50):
            try:
                s.connect(sock_path)
                break
            except OSError:
                time.sleep(0.1)
        s.settimeout(5)
        data = b""

        def read_until_prompt():
            nonlocal data
            while not data.rstrip().endswith(b"(qemu)"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk

        read_until_prompt()
        data = b""
        s.sendall(b"info registers\n")
        read_until_prompt()
        text = data.decode(errors="replace")
        s.close()
        m = re.search(r"R15=([0-9a-f]{8})", text)
        return (int(m.group(1), 16) if m else None), text
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        shutil.rmtree(tmp, ignore_errors=True)


def load_symbols(path):
    """name -> (address, size) from the build's symbol map (nm -n -S)."""
    table = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4:
                table[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
            elif len(parts) == 3:
                table.setdefault(parts[2], (int(parts[0], 16), 0))
    return table


def decompressed_size(image_path, symbols):
    with open(image_path, "rb") as f:
        f.seek(symbols["decompressed_size_word"][0])
        return int.from_bytes(f.read(4), "little")


def check_kernel_entry(test, run, *, pc, r1, r2, mode=PSR_MODE_SVC, a_bit=None):
    """The assertions every boot makes on the probe's report."""
    test.assertIsNotNone(run.report, f"no probe report: {run}")
    rep = run.report
    test.assertEqual(run.status, 0, f"probe status: {run}")
    test.assertEqual(rep["crc"], "ok")
    test.assertEqual(rep["r0"], 0)
    test.assertEqual(rep["r1"], r1, "r1 must reach the kernel unchanged")
    test.assertEqual(rep["r2"], r2, "r2 must reach the kernel unchanged")
    test.assertEqual(rep["cpsr"] & PSR_MODE_MASK, mode, f"mode in cpsr {rep['cpsr']:#x}")
    test.assertEqual(rep["cpsr"] & 0x20, 0, "A32 state")
    if mode == PSR_MODE_SVC:
        test.assertEqual(rep["cpsr"] & (PSR_I | PSR_F), PSR_I | PSR_F, "IRQ and FIQ masked")
    if a_bit is not None:
        test.assertEqual(rep["cpsr"] & PSR_A, a_bit, "asynchronous-abort mask as at entry")
    test.assertEqual(rep["sctlr"] & (SCTLR_M | SCTLR_C), 0, "MMU and D-cache off")
    test.assertEqual(rep["pc"], pc, "kernel entered at kernel_destination")

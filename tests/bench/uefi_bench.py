#!/usr/bin/env python3
"""Instruction counts of the firmware path under EDK2 (not a test).

EDK2 (AAVMF32) starts the image through -kernel on `-M virt` with
-icount shift=0,sleep=off and dtb-randomness=off, which makes whole runs
repeat exactly, the load address included. The images are benchmark-only
copies of probe-tiny, probe-4m and probe-40m (uefi_bench.cmake) whose
shims (uefi_bench_shim.S) start the PMU cycle counter, which then counts
one per instruction, at the PE/COFF entry and print its value at the
hand-over; the probe kernel reports it at the kernel's entry:

  entry->kernel  from the PE/COFF entry to the kernel's first instructions
  to hand-over   from the PE/COFF entry to the call of uefi_handover_entry
  after          from the hand-over to the kernel: the bare path, mostly
                 the decompression

"To hand-over" splits into

  stub           the instructions inside the image: the stub's own
  firmware       the rest: the boot services, ExitBootServices,
                 SetVirtualAddressMap and console output that the stub
                 calls, and any firmware interrupt meanwhile

The stub's share comes from a second run under QEMU's
`-d in_asm,exec,nochain -dfilter <the image's loaded range>`: every
translation block that ran, times its executions, less the blocks left
before their start. Its counter readings must equal the first run's. For
probe-4m and probe-40m that run uses a copy of the image whose hand-over
shim ends QEMU there (no trace of the decompression); probe-tiny runs on to
the kernel, and its traced instructions after the hand-over must match the
counter.

For probe-tiny a third run traces everything from the PE/COFF entry on:
QEMU's gdbstub stops it there and switches the log on. Each firmware
instruction is charged to the stub function that the firmware was last
entered from; blocks cut short at an I/O access under icount count only
up to it. Its stub share must equal the second run's and its total the
counter's. Stopping QEMU lets its icount clock jump to the next timer
deadline, so the firmware's share there can differ from the table's by
an interrupt or so.

Usage: uefi_bench.py TARGET_BUILD_DIR [--functions N] [--keep-traces DIR]
"""
import argparse
import collections
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "qemu"))
import harness  # noqa: E402
import uefi  # noqa: E402

AAVMF_CODE = os.environ.get("AAVMF_CODE", "/usr/share/AAVMF/AAVMF32_CODE.fd")
AAVMF_VARS = os.environ.get("AAVMF_VARS", "/usr/share/AAVMF/AAVMF32_VARS.fd")
COMMAND_LINE = "console=ttyAMA0"
PAYLOADS = ("probe-tiny", "probe-4m", "probe-40m")
TRACED_TO_KERNEL = "probe-tiny"
TIMEOUT = 900

HANDOVER = re.compile(r"^UEFIBENCH handover ccnt=([0-9a-f]{8}) base=([0-9a-f]{8})", re.M)
FAILED = re.compile(r"^BdsDxe: |" + uefi.EDK2_CRASH.pattern, re.M)
SHIM_SYMBOLS = {"__wrap_uefi_image_entry", "__wrap_uefi_handover_entry",
                "uefi_bench_put_text", "uefi_bench_put_hex"}
# How far the traced counts may differ from the counter's. Up to the
# hand-over: the counter's start and stop within the shims. After it, the
# counter also counts the probe's 28 instructions before it reads it.
TO_HANDOVER_SLACK = 16
UNTRACED_AFTER = 40

# QEMU's -d in_asm,exec,nochain log.
TRACE = re.compile(r"Trace \d+: (0x[0-9a-f]+) \[[0-9a-f]+/([0-9a-f]+)/")
STOPPED = re.compile(r"Stopped execution of TB chain before (0x[0-9a-f]+) ")
REWOUND = re.compile(r"cpu_io_recompile: rewound execution of TB to ([0-9a-f]+)")
INSN = re.compile(r"0x([0-9a-f]+):\s")


class Image:
    """A benchmark image: its file, symbols and PE/COFF SizeOfImage."""

    def __init__(self, target, payload):
        base = os.path.join(target, "bench", "images", payload + "-uefibench")
        self.payload = payload
        self.path = base + ".img"
        self.symbols = harness.load_symbols(base + ".syms")
        with open(self.path, "rb") as f:
            data = f.read(0x1000)
        pe = self.symbols["pe_coff_header"][0]
        self.size_of_image = struct.unpack_from("<I", data, pe + 24 + 56)[0]
        self.size = harness.decompressed_size(self.path, self.symbols)
        self.functions = sorted((addr, size, name) for name, (addr, size) in self.symbols.items()
                                if size and addr < self.size_of_image)

    def stopping_copy(self, directory):
        """A copy whose hand-over shim ends QEMU instead of going on."""
        with open(self.path, "rb") as f:
            data = bytearray(f.read())
        offset = self.symbols["uefi_bench_stop_at_handover"][0]
        struct.pack_into("<I", data, offset, 1)
        path = os.path.join(directory, self.payload + "-uefibench-stop.img")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def function_at(self, offset):
        name = f"?{offset:#x}"
        for addr, size, sym in self.functions:
            if addr > offset:
                break
            if offset < addr + size:
                name = sym
        return name


class Gdbstub:
    """Just enough of the GDB remote protocol to stop QEMU once at an
    address and switch its log on there."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(max(1.0, deadline - time.monotonic()))
        self.data = b""

    def send(self, text):
        body = text.encode()
        self.sock.sendall(b"$%s#%02x" % (body, sum(body) & 0xff))

    def reply(self):
        """The next packet's body, acknowledged; console output packets
        ("O...") are skipped."""
        while True:
            start = self.data.find(b"$")
            end = self.data.find(b"#", start) if start >= 0 else -1
            if end >= 0 and len(self.data) >= end + 3:
                body = self.data[start + 1:end].decode(errors="replace")
                self.data = self.data[end + 3:]
                self.sock.sendall(b"+")
                if body.startswith("O") and body != "OK":
                    continue
                return body
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("QEMU's gdbstub closed the connection")
            self.data += chunk

    def command(self, text, expect="OK"):
        self.send(text)
        body = self.reply()
        if expect is not None and not body.startswith(expect):
            raise RuntimeError(f"gdbstub: {text!r} answered {body!r}")
        return body

    def log_from(self, address, items):
        self.command(f"Z1,{address:x},4")
        self.command("c", expect="T")
        self.command("qRcmd," + f"log {items}".encode().hex())
        self.command(f"z1,{address:x},4")
        self.send("c")
        self.sock.close()


def run_edk2(image, workdir, trace_range=None, trace_from=None):
    """Boots `image` through EDK2's -kernel; returns (hand-over ccnt, load
    address, probe report or None when QEMU ended at the hand-over). The
    log of translation blocks goes to the file workdir/trace: with
    `trace_range` (start, size) of those inside that range, with
    `trace_from` (an address) of all from there on."""
    vars_file = os.path.join(workdir, "vars.fd")
    shutil.copyfile(AAVMF_VARS, vars_file)
    log = os.path.join(workdir, "trace")
    cmd = [harness.QEMU, "-M", "virt,dtb-randomness=off", "-cpu", "cortex-a15", "-m", "1024",
           "-icount", "shift=0,sleep=off", "-display", "none", "-serial", "stdio",
           "-monitor", "none", "-no-reboot", *harness.NO_DEFAULT_DEVICES,
           "-semihosting-config", "enable=on,target=native",
           "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={AAVMF_CODE}",
           "-drive", f"if=pflash,format=raw,unit=1,file={vars_file}",
           "-kernel", image, "-append", COMMAND_LINE]
    if trace_range is not None:
        cmd += ["-d", "in_asm,exec,nochain", "-dfilter",
                f"{trace_range[0]:#x}+{trace_range[1]:#x}", "-D", log]
    gdb_path = os.path.join(workdir, "gdb.sock")
    if trace_from is not None:
        if os.path.exists(gdb_path):
            os.unlink(gdb_path)
        cmd += ["-chardev", f"socket,id=gdb0,path={gdb_path},server=on,wait=off",
                "-gdb", "chardev:gdb0", "-D", log, "-S"]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    timer = threading.Timer(TIMEOUT, proc.kill)
    timer.start()
    console = ""
    failed = None
    gdb_failed = []

    def switch_log_on():
        try:
            Gdbstub(gdb_path, time.monotonic() + 60).log_from(trace_from, "in_asm,exec,nochain")
        except (OSError, RuntimeError) as e:
            gdb_failed.append(f"{type(e).__name__}: {e}")
            proc.kill()

    gdb = threading.Thread(target=switch_log_on, daemon=True)
    if trace_from is not None:
        gdb.start()
    try:
        for raw in proc.stdout:
            line = raw.decode(errors="replace")
            console += line
            if FAILED.search(line):
                # The firmware has control again or crashed: no report follows.
                failed = line.strip()
                proc.kill()
                break
    finally:
        timer.cancel()
        status = proc.wait()
        proc.stdout.close()
        if trace_from is not None:
            gdb.join(10)
            failed = failed or (gdb_failed[0] if gdb_failed else None)
    m = HANDOVER.search(console)
    report = harness.parse_report(console)
    if failed or status != 0 or not m:
        sys.exit(f"{image}: EDK2 run failed (status {status}, {failed or 'no hand-over line'}):\n"
                 f"{console[-3000:]}")
    if report is not None and (report.get("crc") != "ok" or report.get("ccnt") is None):
        sys.exit(f"{image}: bad probe report: {report}")
    return int(m.group(1), 16), int(m.group(2), 16), report


class Trace:
    """Instructions of a traced run from the PE/COFF entry on, by phase:
    stub (inside the image, by function), firmware (outside, by the stub
    function it was called from) up to the hand-over; after (inside the
    image, by function) from the hand-over to the first block outside it."""

    def __init__(self, image, log, load_address):
        self.stub = collections.Counter()
        self.firmware = collections.Counter()
        self.after = collections.Counter()
        self.image = image
        lo, hi = load_address, load_address + image.size_of_image
        entry = lo + image.symbols["__wrap_uefi_image_entry"][0]
        handover = lo + image.symbols["__wrap_uefi_handover_entry"][0]
        blocks = {}                  # host address -> guest addresses of its instructions
        pending = None               # the block translated last, until it runs
        last = None                  # (host address, counter, key) of the block logged last
        counts = {}                  # guest pc -> function or caller, memoized
        caller = None
        phase = None                 # None before the entry, then stub, after, done
        with open(log, errors="replace") as f:
            lines = iter(f)
            for line in lines:
                if line.startswith("IN:"):
                    pending = []
                    for body in lines:
                        m = INSN.match(body)
                        if not m:
                            break
                        pending.append(int(m.group(1), 16))
                    continue
                if line.startswith("Trace"):
                    m = TRACE.match(line)
                    host, pc = m.group(1), int(m.group(2), 16)
                    if pending and pending[0] == pc:
                        blocks[host] = pending
                        pending = None
                    if host not in blocks or blocks[host][0] != pc:
                        sys.exit(f"{log}: block {host} at {pc:#x} ran before its translation")
                    inside = lo <= pc < hi
                    if phase is None and pc == entry:
                        phase = "stub"
                    elif phase == "stub" and pc == handover:
                        phase = "after"
                    elif phase == "after" and not inside:
                        phase = "done"
                    if phase is None or phase == "done":
                        last = None
                        continue
                    if inside:
                        if pc not in counts:
                            counts[pc] = image.function_at(pc - lo)
                        key = counts[pc]
                        counter = self.stub if phase == "stub" else self.after
                        caller = key
                    else:
                        key, counter = caller, self.firmware
                    counter[key] += len(blocks[host])
                    last = (host, counter, key)
                    continue
                m = STOPPED.match(line)
                if m and last:
                    # The block logged last did not start after all.
                    host, counter, key = last
                    if host != m.group(1):
                        sys.exit(f"{log}: unexpected '{line.strip()}'")
                    counter[key] -= len(blocks[host])
                    last = None
                    continue
                m = REWOUND.match(line)
                if m and last:
                    # Under icount an I/O access must end its block: the
                    # block logged last ran only up to that instruction,
                    # which runs again as a block of its own.
                    host, counter, key = last
                    insns = blocks[host]
                    counter[key] -= len(insns) - insns.index(int(m.group(1), 16))
                    last = None
        if phase is None:
            sys.exit(f"{log}: the trace never reaches the entry at {entry:#x}")

    @staticmethod
    def without_shims(counter):
        return sum(n for name, n in counter.items() if name not in SHIM_SYMBOLS)


def traced(image, path, load_address, workdir, keep, whole=False):
    """Runs `path` (`image` or a copy) traced inside the image's loaded
    range or, `whole`, everywhere from the PE/COFF entry on; returns the
    run's hand-over ccnt, its probe report and the Trace."""
    if whole:
        where = dict(trace_from=load_address + image.symbols["__wrap_uefi_image_entry"][0])
    else:
        where = dict(trace_range=(load_address, image.size_of_image))
    handover, base, report = run_edk2(path, workdir, **where)
    if base != load_address:
        sys.exit(f"{path}: loaded at {base:#x}, not at {load_address:#x} as before")
    log = os.path.join(workdir, "trace")
    trace = Trace(image, log, load_address)
    if keep:
        name = os.path.basename(path) + (".whole" if whole else "") + ".trace"
        shutil.copy(log, os.path.join(keep, name))
    os.unlink(log)
    return handover, report, trace


def top(counter, n, total, indent="  "):
    lines = []
    for name, count in counter.most_common():
        if name in SHIM_SYMBOLS or count == 0:
            continue
        if len(lines) == n:
            break
        lines.append(f"{indent}{count:>10}  {100 * count / total:5.1f}%  {name}")
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("target")
    ap.add_argument("--functions", type=int, default=8,
                    help="list the N costliest functions of each share (probe-tiny)")
    ap.add_argument("--keep-traces", help="copy the instruction traces to this directory")
    args = ap.parse_args()
    target = os.path.abspath(args.target)

    rows = []
    detail = None
    with tempfile.TemporaryDirectory(prefix="uefibench-") as work:
        for payload in PAYLOADS:
            image = Image(target, payload)
            handover, base, report = run_edk2(image.path, work)
            total = report["ccnt"]
            if report["size"] != image.size:
                sys.exit(f"{payload}: the probe reports {report['size']:#x} bytes, "
                         f"the image carries {image.size:#x}")

            # The stub's own share: the image's range traced.
            to_kernel = payload == TRACED_TO_KERNEL
            path = image.path if to_kernel else image.stopping_copy(work)
            traced_handover, _, trace = traced(image, path, base, work, args.keep_traces)
            if traced_handover != handover:
                sys.exit(f"{payload}: the traced run hands over at {traced_handover}, "
                         f"the first at {handover}")
            stub = Trace.without_shims(trace.stub)
            if to_kernel:
                after = Trace.without_shims(trace.after)
                if not 0 <= total - handover - after <= UNTRACED_AFTER:
                    sys.exit(f"{payload}: the trace does not match the counter: {after} "
                             f"instructions traced after the hand-over, {total - handover} "
                             f"counted")

                # The firmware's share by caller: everything traced.
                whole_handover, _, whole = traced(image, path, base, work, args.keep_traces,
                                                  whole=True)
                whole_stub = Trace.without_shims(whole.stub)
                whole_firmware = sum(whole.firmware.values())
                if whole_stub != stub or \
                        abs(whole_stub + whole_firmware - whole_handover) > TO_HANDOVER_SLACK:
                    sys.exit(f"{payload}: the whole trace does not match: {whole_stub} + "
                             f"{whole_firmware} instructions traced to the hand-over, "
                             f"{whole_handover} counted; {stub} in the stub before")
                detail = (payload, whole, whole_handover - handover)
            rows.append((payload, image.size, base, total, handover, stub, handover - stub,
                         total - handover))

    print(f"EDK2 (AAVMF32) -kernel, command line {COMMAND_LINE!r}; instructions:")
    print(f"{'payload':<12}{'decompressed':>13}{'loaded at':>12}{'entry->kernel':>15}"
          f"{'to hand-over':>14}{'stub':>10}{'firmware':>11}{'after':>12}{'per byte':>10}")
    for payload, size, base, total, handover, stub, firmware, after in rows:
        print(f"{payload:<12}{size:>13}{base:>#12x}{total:>15}{handover:>14}{stub:>10}"
              f"{firmware:>11}{after:>12}{after / size:>10.1f}")
    if detail and args.functions > 0:
        payload, trace, moved = detail
        stub = Trace.without_shims(trace.stub)
        firmware = sum(trace.firmware.values())
        after = Trace.without_shims(trace.after)
        print(f"\n{payload}: the stub's own {stub} instructions by function")
        print("\n".join(top(trace.stub, args.functions, stub)))
        note = f"; {moved:+} against the run above: interrupts moved" if moved else ""
        print(f"{payload}: the firmware's {firmware} by the stub function calling it{note}")
        print("\n".join(top(trace.firmware, args.functions, firmware)))
        print(f"{payload}: the {after} after the hand-over by function")
        print("\n".join(top(trace.after, args.functions, after)))


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    main()

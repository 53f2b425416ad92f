"""A software TPM 2.0 (swtpm) for the firmware, and PCR reads from it.

QEMU's TPM emulator backend talks to swtpm over its control socket and
hands it the data channel as a file descriptor (CMD_SET_DATAFD). The PCRs
live in swtpm's volatile state, which a normal QEMU exit destroys (QEMU
sends CMD_SHUTDOWN); so a run that is to be read afterwards is ended with
SIGKILL. The reader then connects to the same control socket, passes its own
data descriptor the same way and sends raw TPM2_PCR_Read commands.
"""
import array
import os
import shutil
import socket
import struct
import subprocess
import time

CMD_SET_DATAFD = 0x10
TPM2_ST_NO_SESSIONS = 0x8001
TPM2_CC_GET_CAPABILITY = 0x17a
TPM2_CC_PCR_READ = 0x17e
TPM_CAP_PCRS = 5
ALGORITHM_IDS = {"sha1": 0x0004, "sha256": 0x000b, "sha384": 0x000c, "sha512": 0x000d}
ALGORITHM_NAMES = {v: k for k, v in ALGORITHM_IDS.items()}


class TpmError(RuntimeError):
    pass


class Swtpm:
    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "tpm")
        os.makedirs(self.dir, exist_ok=True)
        self.ctrl = os.path.join(self.dir, "ctrl.sock")
        self.log = os.path.join(self.dir, "swtpm.log")
        self.proc = subprocess.Popen(
            [shutil.which("swtpm") or "swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.dir}",
             "--ctrl", f"type=unixio,path={self.ctrl}", "--log", f"file={self.log},level=1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(self.ctrl):
                break
            if self.proc.poll() is not None:
                raise TpmError(f"swtpm ended at once with status {self.proc.returncode}")
            time.sleep(0.02)
        else:
            raise TpmError("swtpm made no control socket")

    def qemu_args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.ctrl}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def _command(self, code, params):
        """Sends one TPM command over a fresh data channel; returns the
        response parameters. Fails unless the response code is success."""
        ctrl = socket.socket(socket.AF_UNIX)
        ctrl.settimeout(10)
        ctrl.connect(self.ctrl)
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            ctrl.sendmsg([struct.pack(">I", CMD_SET_DATAFD)],
                         [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [theirs.fileno()]))])
            result = ctrl.recv(4)
            if result != b"\0\0\0\0":
                raise TpmError(f"CMD_SET_DATAFD answered {result.hex()}")
            theirs.close()
            mine.settimeout(10)
            mine.sendall(struct.pack(">HII", TPM2_ST_NO_SESSIONS, 10 + len(params), code) + params)
            data = b""
            while len(data) < 10 or len(data) < struct.unpack_from(">I", data, 2)[0]:
                chunk = mine.recv(4096)
                if not chunk:
                    raise TpmError("the TPM closed the data channel")
                data += chunk
            rc = struct.unpack_from(">I", data, 6)[0]
            if rc:
                raise TpmError(f"command {code:#x} failed with response code {rc:#x}")
            return data[10:]
        finally:
            mine.close()
            ctrl.close()

    def banks(self):
        """Names of the hash algorithms with allocated PCRs."""
        reply = self._command(TPM2_CC_GET_CAPABILITY, struct.pack(">III", TPM_CAP_PCRS, 0, 1))
        count = struct.unpack_from(">I", reply, 5)[0]
        out = []
        pos = 9
        for _ in range(count):
            alg, size = struct.unpack_from(">HB", reply, pos)
            select = reply[pos + 3:pos + 3 + size]
            if any(select):
                out.append(ALGORITHM_NAMES.get(alg, hex(alg)))
            pos += 3 + size
        return out

    def pcr(self, index, algorithm):
        select = bytearray(3)
        select[index // 8] |= 1 << (index % 8)
        reply = self._command(TPM2_CC_PCR_READ, struct.pack(">IHB", 1, ALGORITHM_IDS[algorithm], 3)
                              + bytes(select))
        pos = 4
        count = struct.unpack_from(">I", reply, pos)[0]
        pos += 4
        for _ in range(count):
            pos += 3 + reply[pos + 2]
        digests = struct.unpack_from(">I", reply, pos)[0]
        if digests != 1:
            raise TpmError(f"PCR {index} not allocated in the {algorithm} bank")
        size = struct.unpack_from(">H", reply, pos + 4)[0]
        return reply[pos + 6:pos + 6 + size]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

"""Secure Boot test keys, made afresh for every test run.

openssl makes a self-signed RSA-2048 certificate per key (PK, KEK, db, and
"other", which is enrolled nowhere), efitools' cert-to-efi-sig-list turns
them into signature lists, the variable-store writer enrolls PK, KEK and db
in a VARS file, and sbsign signs images. Nothing here is ever written
outside the temporary directory the caller gives.
"""
import os
import struct
import subprocess

import varstore

KEY_NAMES = ("PK", "KEK", "db", "other")
OWNER_GUID = "7a0c5d4e-0b3f-4f7e-9d53-3a1ce0d2b7a1"


def run(*cmd):
    subprocess.run(cmd, check=True, capture_output=True)


class TestKeys:
    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "keys")
        os.makedirs(self.dir, exist_ok=True)
        for name in KEY_NAMES:
            run("openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
                "-days", "30", "-subj", f"/CN=Tovak boot test {name}/",
                "-keyout", self.key(name), "-out", self.cert(name))
            run("cert-to-efi-sig-list", "-g", OWNER_GUID, self.cert(name), self.esl(name))

    def key(self, name):
        return os.path.join(self.dir, name + ".key")

    def cert(self, name):
        return os.path.join(self.dir, name + ".crt")

    def esl(self, name):
        return os.path.join(self.dir, name + ".esl")

    def enroll(self, vars_path):
        """Writes PK, KEK and db into a formatted VARS file, and a boot
        menu timeout of 0."""
        store = varstore.VarStore(vars_path)

        def data(name):
            with open(self.esl(name), "rb") as f:
                return f.read()

        store.set("Timeout", struct.pack("<H", 0))
        store.set("PK", data("PK"), attributes=varstore.NV_BS_RT_AT)
        store.set("KEK", data("KEK"), attributes=varstore.NV_BS_RT_AT)
        store.set("db", data("db"), guid=varstore.EFI_IMAGE_SECURITY_DATABASE,
                  attributes=varstore.NV_BS_RT_AT)
        store.save()

    def sign(self, image, out, name="db"):
        run("sbsign", "--key", self.key(name), "--cert", self.cert(name), "--output", out, image)
        return out

    def verify(self, image, name="db"):
        """True when sbverify accepts `image` as signed by `name`."""
        return subprocess.run(["sbverify", "--cert", self.cert(name), image],
                              capture_output=True).returncode == 0

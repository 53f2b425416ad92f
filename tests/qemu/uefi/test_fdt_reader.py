"""The devicetree reader (fdt.py) against blobs that dtc and QEMU make.

A small source compiled by dtc at test time gives exact expectations; QEMU's
own virt tree is cross-checked, property by property, with fdtget (an
independent reader); damaged copies of a good blob must be refused.
"""
import os
import struct
import subprocess
import tempfile
import unittest

import fdt
import harness

FIXTURE = """/dts-v1/;
/memreserve/ 0x48000000 0x100000;
/memreserve/ 0x1234567800000000 0x2000;
/ {
	#address-cells = <2>;
	#size-cells = <2>;
	compatible = "tovak,test-board", "tovak,test";
	empty;
	memory@40000000 {
		device_type = "memory";
		reg = <0x0 0x40000000 0x0 0x40000000>;
	};
	chosen {
		bootargs = "console=ttyAMA0 quiet";
		tovak,uefi-system-table = /bits/ 64 <0x7fe5f018>;
		tovak,uefi-mmap-size = <0x1234>;
		bytes = [de ad be ef 01];
	};
	bus@1000 {
		node@1 { value = <1>; };
		node@2 { value = <2>; };
	};
	other { node@1 { value = <3>; }; };
};
"""


def dtc(source, tmp, *args):
    out = fdt.compile_source(source, os.path.join(tmp, "t.dtb"), *args)
    with open(out, "rb") as f:
        return f.read()


def fdtget(path, *args):
    return subprocess.run(["fdtget", path, *args], check=True, capture_output=True,
                          text=True).stdout


class FdtReader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tovak-fdt-")
        cls.blob = dtc(FIXTURE, cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_fixture_values(self):
        tree = fdt.Fdt(self.blob)
        self.assertEqual(tree.header.totalsize, len(self.blob))
        self.assertEqual(tree.reservations, [(0x48000000, 0x100000), (0x1234567800000000, 0x2000)])
        root = tree.root
        chosen = tree.node("/chosen")
        cases = [
            ("u32 cells", root.u32("#address-cells"), 2),
            ("string list", root.strings("compatible"), ["tovak,test-board", "tovak,test"]),
            ("empty property", root.prop("empty"), b""),
            ("absent property", root.prop("missing"), None),
            ("reg cells", tree.node("/memory@40000000").cells("reg"), [0, 0x40000000, 0, 0x40000000]),
            ("string", chosen.string("bootargs"), "console=ttyAMA0 quiet"),
            ("raw bootargs", chosen.prop("bootargs"), b"console=ttyAMA0 quiet\0"),
            ("u64", chosen.u64("tovak,uefi-system-table"), 0x7fe5f018),
            ("u32", chosen.u32("tovak,uefi-mmap-size"), 0x1234),
            ("bytes", chosen.prop("bytes"), bytes.fromhex("deadbeef01")),
            ("same name, other parent", tree.node("/other/node@1").u32("value"), 3),
            ("path", tree.node("/bus@1000/node@2").path, "/bus@1000/node@2"),
            ("absent node", tree.node("/bus@1000/node@3"), None),
            ("children in order", [c.name for c in tree.node("/bus@1000").children],
             ["node@1", "node@2"]),
        ]
        for label, got, expected in cases:
            with self.subTest(label):
                self.assertEqual(got, expected)
        with self.assertRaises(fdt.FdtError):
            chosen.u32("tovak,uefi-system-table")

    def test_padded_blob_and_header_size(self):
        padded = dtc(FIXTURE, self.tmp.name, "-p", "4096")
        tree = fdt.Fdt(padded + b"\xff" * 64)
        self.assertEqual(fdt.totalsize(padded[:fdt.HEADER_SIZE]), len(padded))
        self.assertEqual(len(tree.blob), len(padded))
        self.assertEqual(tree.node("/chosen").string("bootargs"), "console=ttyAMA0 quiet")

    def test_damaged_blobs_are_refused(self):
        h = fdt.Header(self.blob)

        def patched(offset, fmt, value, blob=None):
            data = bytearray(blob or self.blob)
            struct.pack_into(fmt, data, offset, value)
            return bytes(data)

        first_token = h.off_dt_struct
        last_word = h.off_dt_struct + h.size_dt_struct - 4
        cases = [
            ("bad magic", patched(0, ">I", 0xd00dfeee)),
            ("cut short of totalsize", self.blob[:-8]),
            ("header only", self.blob[:fdt.HEADER_SIZE - 1]),
            ("old version", patched(20, ">I", 15)),
            ("strings block beyond the blob", patched(32, ">I", h.totalsize)),
            ("unknown token", patched(first_token, ">I", 7)),
            ("no FDT_END", patched(last_word, ">I", fdt.FDT_NOP)),
            ("reservation block not terminated",
             patched(16, ">I", h.totalsize - 8)),
        ]
        for label, blob in cases:
            with self.subTest(label):
                with self.assertRaises(fdt.FdtError):
                    fdt.Fdt(blob)

    def test_qemu_virt_tree_matches_fdtget(self):
        path = os.path.join(self.tmp.name, "virt.dtb")
        subprocess.run([harness.QEMU, "-M", f"virt,dumpdtb={path}", "-cpu", "cortex-a15",
                        "-m", "1024", "-nographic", *harness.NO_DEFAULT_DEVICES], check=True, capture_output=True)
        with open(path, "rb") as f:
            tree = fdt.Fdt(f.read())
        self.assertEqual(tree.node("/memory@40000000").cells("reg"), [0, 0x40000000, 0, 0x40000000])
        for node in tree.nodes():
            with self.subTest(node=node.path):
                self.assertEqual([c.name for c in node.children],
                                 fdtget(path, "-l", node.path).split())
                self.assertEqual(list(node.properties), fdtget(path, "-p", node.path).split())
                for name, value in node.properties.items():
                    listed = fdtget(path, "-t", "bx", node.path, name).split()
                    self.assertEqual(list(value), [int(b, 16) for b in listed], name)


if __name__ == "__main__":
    unittest.main()

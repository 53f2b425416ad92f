"""Where the kernel lands when the image reads the start of RAM from the
devicetree: the kernel is entered at memory start + 0x8000.

QEMU's -kernel loader runs the image at RAM + 0x10000 on virt (RAM at
0x40000000), so the guess is always 0x40000000. A tree given with -dtb
reaches the kernel with /chosen as written, but QEMU replaces the root
memory nodes by one bank covering all of RAM, which always contains the
guess; the /chosen usable range is tested that way. Memory nodes of our
own (several banks, "tovak,usable-memory") go through the test loader,
which hands the image the tree exactly as written.

Every expected memory start is checked against RAM first: the kernel and
the 16 KiB page directory below it must lie in real RAM.
"""
import os
import tempfile
import unittest

import fdt
import harness
import loader

IMAGES = os.environ["TOVAK_IMAGES"]
RAM = 0x40000000
MiB = 0x100000
KERNEL_LOAD_OFFSET = 0x8000
PAGE_DIRECTORY_SIZE = 0x4000


def image(name):
    return os.path.join(IMAGES, name + ".img")


def kernel_size(name):
    return harness.decompressed_size(image(name),
                                     harness.load_symbols(os.path.join(IMAGES, name + ".syms")))


def qemu_tree_address(memory):
    """Where QEMU's -kernel loader puts the devicetree."""
    return RAM + min(memory * MiB // 2, 128 * MiB)


def compile_tree(tmp, name, body, cells=1):
    """A devicetree with the given root body, compiled with dtc."""
    return fdt.compile_source("/dts-v1/;\n/ {\n\t#address-cells = <%d>;\n\t#size-cells = <%d>;\n%s\n};\n"
                              % (cells, cells, body), os.path.join(tmp, name + ".dtb"))


class MemoryProbe(unittest.TestCase):
    def check_lands(self, run, memory_start, *, name, memory, r1, r2):
        destination = memory_start + KERNEL_LOAD_OFFSET
        self.assertGreaterEqual(destination - PAGE_DIRECTORY_SIZE, RAM,
                                "test case: page directory outside RAM")
        self.assertLessEqual(destination + kernel_size(name), RAM + memory * MiB,
                             "test case: kernel outside RAM")
        harness.check_kernel_entry(self, run, pc=destination, r1=r1, r2=r2)
        self.assertEqual(run.report["dtmagic"], 0xd00dfeed)

    def test_qemu_tree_with_memory_sizes(self):
        # QEMU's bank [RAM, RAM + size) contains the guess; at 3 GiB it ends
        # at 4 GiB exactly.
        for memory in (64, 256, 1024, 3072):
            for name in ("probe-tiny", "probe-4m"):
                with self.subTest(memory=memory, image=name):
                    run = harness.run_qemu(["-kernel", image(name)], memory=memory)
                    self.check_lands(run, RAM, name=name, memory=memory, r1=0xffffffff,
                                     r2=qemu_tree_address(memory))

    def test_usable_range_in_chosen(self):
        memory = 512
        bank = "\tmemory@40000000 {\n\t\tdevice_type = \"memory\";\n" \
               "\t\treg = <0x40000000 0x20000000>;\n\t};\n"
        # (label, usable range (start, size), memory start)
        cases = [
            # Far above the image: neither relocation nor deferred caches.
            ("range above the image", (0x44000000, 64 * MiB), 0x44000000),
            # The destination lies inside the running image of probe-4m
            # (relocation) and inside the early-cache window.
            ("range start rounded up to 2 MiB", (0x40100000, 256 * MiB), 0x40200000),
            ("range from below RAM clipped to the bank", (0x30000000, 512 * MiB), RAM),
            ("range of size 0", (0x44000000, 0), RAM),
            ("range overlapping no bank", (0x80000000, 16 * MiB), RAM),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for i, (label, (start, size), memory_start) in enumerate(cases):
                chosen = "\tchosen {\n\t\ttovak,usable-memory-range = <%#x %#x>;\n\t};\n" % (start, size)
                dtb = compile_tree(tmp, f"range{i}", bank + chosen)
                for name in ("probe-tiny", "probe-4m"):
                    with self.subTest(label, image=name):
                        run = harness.run_qemu(["-kernel", image(name), "-dtb", dtb],
                                               memory=memory)
                        self.check_lands(run, memory_start, name=name, memory=memory,
                                         r1=0xffffffff, r2=qemu_tree_address(memory))

    def test_memory_nodes(self):
        """Trees handed over as written, by the test loader, with QEMU's
        two-cell addresses and sizes."""
        memory = 1024
        tree_address = 0x7fd00000
        # (label, load address, root body, memory start)
        cases = [
            # The guess 0x40000000 lies in no bank; the lowest start wins and
            # lies below the running image, which moves above the kernel.
            ("several banks, lowest start rounded up", RAM + 0x210000,
             "\tmemory@50000000 {\n\t\tdevice_type = \"memory\";\n"
             "\t\treg = <0 0x50000000 0 0x30000000>;\n\t};\n"
             "\tmemory@40100000 {\n\t\tdevice_type = \"memory\";\n"
             "\t\treg = <0 0x40100000 0 0x0ff00000>;\n\t};\n",
             0x40200000),
            # A bank that ends at the guess 0x48000000 does not contain it.
            ("bank ending at the guess", 0x48010000,
             "\tmemory@40000000 {\n\t\tdevice_type = \"memory\";\n"
             "\t\treg = <0 0x40000000 0 0x08000000 0 0x50000000 0 0x30000000>;\n\t};\n",
             RAM),
            ("bank containing the guess", 0x48010000,
             "\tmemory@40000000 {\n\t\tdevice_type = \"memory\";\n"
             "\t\treg = <0 0x40000000 0 0x40000000>;\n\t};\n",
             0x48000000),
            # "reg" contains the guess 0x40000000, the usable part does not.
            ("usable memory replaces reg", RAM + 0x10000,
             "\tmemory@40000000 {\n\t\tdevice_type = \"memory\";\n"
             "\t\treg = <0 0x40000000 0 0x40000000>;\n"
             "\t\ttovak,usable-memory = <0 0x40300000 0 0x3fd00000>;\n\t};\n",
             0x40400000),
            ("usable memory clipped by the usable range", RAM + 0x10000,
             "\tmemory@40000000 {\n\t\tdevice_type = \"memory\";\n"
             "\t\treg = <0 0x40000000 0 0x40000000>;\n"
             "\t\ttovak,usable-memory = <0 0x40300000 0 0x3fd00000>;\n\t};\n"
             "\tchosen {\n\t\ttovak,usable-memory-range = <0 0x46000000 0 0x02000000>;\n\t};\n",
             0x46000000),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for i, (label, load, body, memory_start) in enumerate(cases):
                dtb = compile_tree(tmp, f"nodes{i}", body, cells=2)
                for name in ("probe-tiny", "probe-4m"):
                    with self.subTest(label, image=name):
                        run = loader.run(image(name), load, memory=memory, dtb=None,
                                         r1=0x1234, r2=tree_address, memory_start=memory_start,
                                         extra_files=[(dtb, tree_address)])
                        self.check_lands(run, memory_start, name=name, memory=memory,
                                         r1=0x1234, r2=tree_address)


if __name__ == "__main__":
    unittest.main()

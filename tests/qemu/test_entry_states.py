"""Entry states that real bootloaders do not produce, through the test
loader: user mode, SVC with interrupts enabled, junk in r0, r2 = 0 or a tag
list, a load address that is a multiple of 4 but not of 8, and the exact
boundary of the relocation test."""
import os
import subprocess
import tempfile
import unittest

import harness
import loader

IMAGES = os.environ["TOVAK_IMAGES"]
MEMORY_START = 0x48000000     # the guess for every load address used below
KERNEL_DESTINATION = MEMORY_START + 0x8000
TREE = 0x7fe00000             # where the loader moves QEMU's devicetree


def image(name):
    return os.path.join(IMAGES, name + ".img")


def symbols(name):
    return harness.load_symbols(os.path.join(IMAGES, name + ".syms"))


class EntryStates(unittest.TestCase):
    def test_processor_modes_and_masks(self):
        # (entry status, expected asynchronous-abort mask at the kernel; None:
        # user mode, where the monitor's answer decides it)
        cases = [
            ("SVC, all masked", loader.CPSR_SVC, harness.PSR_A),
            ("SVC with IRQ enabled", loader.CPSR_SVC_IRQ_ON, harness.PSR_A),
            ("SVC with nothing masked", loader.CPSR_SVC_NO_MASKS, 0),
            ("user mode", loader.CPSR_USR, None),
            # r8-r12 are banked in FIQ mode: r2 and the entry status must
            # still reach SVC mode.
            ("FIQ mode", 0x1d1, harness.PSR_A),
            ("IRQ mode", 0x1d2, harness.PSR_A),
            ("abort mode", 0x1d7, harness.PSR_A),
            ("undefined mode", 0x1db, harness.PSR_A),
            ("system mode", 0x1df, harness.PSR_A),
        ]
        for label, cpsr, a_bit in cases:
            for name in ("probe-tiny", "probe-4m"):
                with self.subTest(label, image=name):
                    run = loader.run(image(name), MEMORY_START + 0x100000, cpsr=cpsr,
                                     r0=0xdeadbeef, r1=0x00001234, dtb_dst=TREE)
                    harness.check_kernel_entry(self, run, pc=KERNEL_DESTINATION, r1=0x1234,
                                               r2=TREE, a_bit=a_bit)
                    self.assertEqual(run.report["dtmagic"], 0xd00dfeed)

    def test_r2_reaches_the_kernel_unchanged(self):
        with tempfile.TemporaryDirectory() as tmp:
            tags = os.path.join(tmp, "atags")
            loader.atag_list(tags)
            tag_address = 0x7fd00000
            cases = [
                ("no devicetree (r2 = 0)", 0, []),
                ("a tag list", tag_address, [(tags, tag_address)]),
            ]
            for label, r2, files in cases:
                with self.subTest(label):
                    run = loader.run(image("probe-4m"), MEMORY_START + 0x10000, dtb=None,
                                     r2=r2, r1=0xffffffff, extra_files=files)
                    harness.check_kernel_entry(self, run, pc=KERNEL_DESTINATION,
                                               r1=0xffffffff, r2=r2)

    def test_load_address_not_a_multiple_of_8(self):
        for name in ("probe-tiny", "probe-4m"):
            for load in (MEMORY_START + 4, MEMORY_START + 0x10000c):
                with self.subTest(image=name, load=hex(load)):
                    run = loader.run(image(name), load, r1=7, dtb_dst=TREE)
                    harness.check_kernel_entry(self, run, pc=KERNEL_DESTINATION, r1=7, r2=TREE)

    def test_relocation_boundary(self):
        """A kernel that ends exactly at fixup_and_decompress leaves the image
        where it is; one that ends 4 bytes beyond it makes it move. Told
        apart by tracing whether the original fixup_and_decompress ran."""
        for name in ("probe-tiny", "probe-4m"):
            syms = symbols(name)
            size = harness.decompressed_size(image(name), syms)
            fixup = syms["fixup_and_decompress"][0]
            for extra, relocates in ((0, False), (4, True)):
                load = KERNEL_DESTINATION + size - fixup - extra
                with self.subTest(image=name, kernel_end_past_fixup=extra), \
                        tempfile.TemporaryDirectory() as tmp:
                    log = os.path.join(tmp, "trace")
                    run = loader.run(image(name), load, r1=1, dtb_dst=TREE, extra_args=[
                        "-d", "exec,nochain", "-D", log,
                        "-dfilter", f"{load:#x}+4,{load + fixup:#x}+4"])
                    harness.check_kernel_entry(self, run, pc=KERNEL_DESTINATION, r1=1, r2=TREE)
                    trace = open(log).read()
                    self.assertIn(f"{load:08x}", trace, "the trace must see the image entry")
                    self.assertEqual(f"{load + fixup:08x}" not in trace, relocates,
                                     "original fixup_and_decompress ran" if relocates
                                     else "image relocated although the kernel fits")

    def test_destination_above_the_heap_boundary(self):
        """A destination at exactly the heap's end + 16 KiB never relocates;
        4 bytes less relocates (the kernel then also reaches the code). The
        destination comes from a devicetree whose only bank starts above
        the guess."""
        bank = 0x48200000
        destination = bank + 0x8000
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "bank.dts")
            tree = os.path.join(tmp, "bank.dtb")
            with open(source, "w") as f:
                f.write("/dts-v1/;\n/ {\n\t#address-cells = <1>;\n\t#size-cells = <1>;\n"
                        "\tchosen { };\n\tmemory@48200000 {\n\t\tdevice_type = \"memory\";\n"
                        f"\t\treg = <{bank:#x} 0x17e00000>;\n\t}};\n}};\n")
            subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", tree, source], check=True)
            tree_address = 0x7fd00000
            for name in ("probe-tiny", "probe-4m"):
                syms = symbols(name)
                stack_top = syms["__stack_top"][0]
                fixup = syms["fixup_and_decompress"][0]
                for below, relocates in ((0, False), (4, True)):
                    # The heap ends at the stack top + 64 KiB.
                    load = destination - 0x4000 - 0x10000 - stack_top + below
                    with self.subTest(image=name, destination_below_bound=below):
                        self.assertLess(load, bank, "test case: the guess must lie outside the bank")
                        log = os.path.join(tmp, f"trace-{name}-{below}")
                        run = loader.run(image(name), load, dtb=None, r2=tree_address, r1=2,
                                         extra_files=[(tree, tree_address)], extra_args=[
                                             "-d", "exec,nochain", "-D", log,
                                             "-dfilter", f"{load:#x}+4,{load + fixup:#x}+4"])
                        harness.check_kernel_entry(self, run, pc=destination, r1=2, r2=tree_address)
                        trace = open(log).read()
                        self.assertIn(f"{load:08x}", trace, "the trace must see the image entry")
                        self.assertEqual(f"{load + fixup:08x}" not in trace, relocates)


if __name__ == "__main__":
    unittest.main()

"""Entry states that real bootloaders do not produce, through the test
loader: user mode, SVC with interrupts enabled, junk in r0, r2 = 0 or a tag
list, a load address that is a multiple of 4 but not of 8, and the exact
boundaries of the relocation test and of the early-cache window. The
loader fills the memory that the image must write before it reads with
junk (tests/qemu/loader.py)."""
import os
import tempfile
import unittest

import fdt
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
            tree = fdt.compile_source(
                "/dts-v1/;\n/ {\n\t#address-cells = <1>;\n\t#size-cells = <1>;\n"
                "\tchosen { };\n\tmemory@48200000 {\n\t\tdevice_type = \"memory\";\n"
                f"\t\treg = <{bank:#x} 0x17e00000>;\n\t}};\n}};\n", os.path.join(tmp, "bank.dtb"))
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
                                         memory_start=bank,
                                         extra_files=[(tree, tree_address)], extra_args=[
                                             "-d", "exec,nochain", "-D", log,
                                             "-dfilter", f"{load:#x}+4,{load + fixup:#x}+4"])
                        harness.check_kernel_entry(self, run, pc=destination, r1=2, r2=tree_address)
                        trace = open(log).read()
                        self.assertIn(f"{load:08x}", trace, "the trace must see the image entry")
                        self.assertEqual(f"{load + fixup:08x}" not in trace, relocates)

    def test_early_cache_window_bound(self):
        """A destination 4 bytes below the window's end (the BSS end +
        0x103ff8) switches the caches on only after the BSS clearing; one
        at the bound switches them on at once. The destination comes from
        a devicetree's usable-memory range; the load address puts the
        bound where it is wanted. QEMU has no cache model, so the order is
        read from the trace: whether enable_caches runs before or after
        fixup_and_decompress."""
        bank, usable = 0x40000000, 0x44000000
        destination = usable + 0x8000
        with tempfile.TemporaryDirectory() as tmp:
            tree = fdt.compile_source(
                "/dts-v1/;\n/ {\n\t#address-cells = <1>;\n\t#size-cells = <1>;\n"
                f"\tchosen {{\n\t\ttovak,usable-memory-range = <{usable:#x} 0x4000000>;"
                f"\n\t}};\n\tmemory@{bank:x} {{\n\t\tdevice_type = \"memory\";\n"
                f"\t\treg = <{bank:#x} 0x40000000>;\n\t}};\n}};\n", os.path.join(tmp, "usable.dtb"))
            tree_address = 0x7fd00000
            for name in ("probe-tiny", "probe-4m"):
                syms = symbols(name)
                bss_end = syms["__bss_end"][0]
                enable = syms["enable_caches"][0]
                fixup = syms["fixup_and_decompress"][0]
                for below_bound, deferred in ((4, True), (0, False)):
                    # The window ends at load + BSS end + 0x103ff8.
                    load = destination + below_bound - 0x103ff8 - bss_end
                    with self.subTest(image=name, destination_below_bound=below_bound):
                        self.assertLess(load + syms["cache_decision"][0], destination,
                                        "test case: the deciding code must lie below")
                        log = os.path.join(tmp, f"trace-{name}-{below_bound}")
                        run = loader.run(image(name), load, dtb=None, r2=tree_address, r1=3,
                                         memory_start=usable,
                                         extra_files=[(tree, tree_address)], extra_args=[
                                             "-d", "exec,nochain", "-D", log, "-dfilter",
                                             f"{load + enable:#x}+4,{load + fixup:#x}+4"])
                        harness.check_kernel_entry(self, run, pc=destination, r1=3,
                                                   r2=tree_address)
                        trace = open(log).read()
                        at_enable = trace.find(f"{load + enable:08x}")
                        at_fixup = trace.find(f"{load + fixup:08x}")
                        self.assertGreaterEqual(at_enable, 0, "enable_caches never ran")
                        self.assertGreaterEqual(at_fixup, 0, "fixup_and_decompress never ran")
                        self.assertEqual(at_fixup < at_enable, deferred,
                                         "caches on after the BSS clearing" if deferred
                                         else "caches on before the BSS clearing")


if __name__ == "__main__":
    unittest.main()

"""QEMU's own -kernel loader on virt: the image at RAM + 0x10000, the
devicetree at RAM + 128 MiB (with -m 512). Every kernel but the tiny one
overlaps the image from RAM + 0x8000 and forces the relocation."""
import os
import unittest

import harness

IMAGES = os.environ["TOVAK_IMAGES"]
RAM = 0x40000000


class QemuKernelLoader(unittest.TestCase):
    def test_payload_sizes(self):
        for name in ("probe-tiny", "probe-4m", "probe-40m"):
            for cpu in ("cortex-a15", "cortex-a7"):
                with self.subTest(image=name, cpu=cpu):
                    run = harness.run_qemu(["-kernel", os.path.join(IMAGES, name + ".img")], cpu=cpu)
                    # QEMU enters with A, I and F masked, r1 = 0xffffffff.
                    harness.check_kernel_entry(self, run, pc=RAM + 0x8000, r1=0xffffffff,
                                               r2=RAM + 0x08000000, a_bit=harness.PSR_A)
                    self.assertEqual(run.report["dtmagic"], 0xd00dfeed)
                    self.assertEqual(run.report["size"],
                                     os.path.getsize(os.path.join(IMAGES, "..", "kernels",
                                                                  name + ".bin")))


if __name__ == "__main__":
    unittest.main()

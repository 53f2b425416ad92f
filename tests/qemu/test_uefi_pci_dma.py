"""PCI DMA quiescing ("efi=disable_early_pci_dma") on real firmware.

EDK2 with a PCI-to-PCI bridge on bus 0 and, behind it on bus 1, a virtio
RNG and a virtio GPU (class 0x0380: a display controller that is not
VGA-compatible), both with EDK2 drivers bound. After the hand-over the
harness reads their command registers through the ECAM window that the
devicetree names (the monitor reads MMIO too). The same boot without the
option must show Bus Master Enable set on all three, so that the check
cannot pass on a device the firmware never enabled; with the option it
must be clear on all three: the bus-1 devices lost their drivers, and the
bridge its Bus Master Enable, the only bit of its command register that
changes. U-Boot has no PCI I/O protocol: the option is silent there.
"""
import struct
import unittest

import uefi  # first: it puts its helper modules (uefi/) on the path
import handover_checks as checks
from handover_checks import Expect, HYP, SVC

BRIDGE_SLOT = 5
RNG_SLOT = 1
GPU_SLOT = 2
DEVICES = ("-device", f"pci-bridge,id=bridge1,chassis_nr=1,addr={BRIDGE_SLOT:#x}",
           "-device", f"virtio-rng-pci,bus=bridge1,addr={RNG_SLOT:#x}",
           "-device", f"virtio-gpu-pci,bus=bridge1,addr={GPU_SLOT:#x}")
VIRTIO_VENDOR = 0x1af4
COMMAND = 0x04
CLASS_WORD = 0x0a
SECONDARY_BUS = 0x19
BUS_MASTER = 0x4
OPTION = "efi=disable_early_pci_dma"


def ecam_base(tree):
    """The configuration window of the generic ECAM host bridge."""
    root = tree.node("/")
    address_cells = root.u32("#address-cells")
    for node in tree.nodes():
        if "pci-host-ecam-generic" in (node.strings("compatible") or []):
            cells = node.cells("reg")
            base = 0
            for cell in cells[:address_cells]:
                base = base << 32 | cell
            return base
    raise AssertionError("the devicetree names no ECAM host bridge")


def read_functions(qemu, boot):
    """Configuration headers of the bridge and of the two devices behind it,
    read after the hand-over: name -> 64 bytes."""
    base = ecam_base(boot.firmware_fdt)

    def header(bus, slot):
        return qemu.read(base + (bus << 20) + (slot << 15), 64)

    bridge = header(0, BRIDGE_SLOT)
    secondary = bridge[SECONDARY_BUS]
    boot.pci = {"bridge": bridge, "rng": header(secondary, RNG_SLOT), "gpu": header(secondary, GPU_SLOT)}
    boot.pci_secondary_bus = secondary


def word(header, offset):
    return struct.unpack_from("<H", header, offset)[0]


class Edk2PciDma(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = uefi.Workdir("tovak-edk2-pci-")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def boot(self, label, line):
        boot = uefi.boot_edk2(self.work.new(label), uefi.image_path("probe-uefi"), line,
                              extra_args=DEVICES, after_handover=read_functions)
        checks.check_handover(self, boot, Expect(line))
        self.assertEqual(boot.pci_secondary_bus, 1, "the bridge's devices are not on bus 1")
        self.assertEqual(word(boot.pci["bridge"], CLASS_WORD), 0x0604)
        self.assertEqual(word(boot.pci["rng"], 0), VIRTIO_VENDOR)
        self.assertEqual(word(boot.pci["gpu"], 0), VIRTIO_VENDOR)
        self.assertEqual(word(boot.pci["gpu"], CLASS_WORD), 0x0380)
        return {name: word(header, COMMAND) for name, header in boot.pci.items()}

    def test_bus_master_enable_cleared(self):
        enabled = self.boot("enabled", "console=ttyAMA0")
        for name, command in enabled.items():
            self.assertTrue(command & BUS_MASTER,
                            f"{name}: the firmware left Bus Master Enable clear ({command:#06x})")
        quiesced = self.boot("quiesced", f"console=ttyAMA0 {OPTION}")
        for name, command in quiesced.items():
            self.assertFalse(command & BUS_MASTER, f"{name}: Bus Master Enable still set ({command:#06x})")
        self.assertEqual(quiesced["bridge"], enabled["bridge"] & ~BUS_MASTER,
                         "the bridge's other command bits changed")


class UBootPciDma(unittest.TestCase):
    def test_option_is_silent(self):
        work = uefi.Workdir("tovak-uboot-pci-")
        try:
            for mode in (SVC, HYP):
                with self.subTest(mode=checks.MODE_NAMES[mode]):
                    boot = uefi.boot_uboot(work.new("pci"), uefi.image_path("probe-uefi"), OPTION,
                                           hyp=mode == HYP)
                    checks.check_handover(self, boot, Expect(OPTION, mode=mode))
        finally:
            work.cleanup()


if __name__ == "__main__":
    unittest.main()

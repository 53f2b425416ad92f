"""The hand-over entry (uefi_handover_entry) in the four states a UEFI
firmware may leave: SVC or HYP mode, each with its MMU on or off.

The test loader plays the firmware: it moves QEMU's devicetree, places the
image where a firmware would have loaded it, switches the MMU and caches on
over an identity map when the case asks for it (short descriptors in SVC
mode, long descriptors in HYP mode, HSCTLR.TE set as well) and calls
uefi_handover_entry with r0 = a 2 MiB-aligned base + 0x8000, r1 = the
devicetree and r2 = its size. The probe kernel reports the state it was
entered in; a trace of the image's code shows that the memory-start probe
and the relocation never ran."""
import collections
import os
import tempfile
import unittest

import harness
import loader

IMAGES = os.environ["TOVAK_IMAGES"]
KERNEL_LOAD_OFFSET = 0x8000
BASE = 0x40200000                  # the stub's 2 MiB-aligned base
KERNEL_DESTINATION = BASE + KERNEL_LOAD_OFFSET
# Where a firmware loaded the image: clear of the kernel (up to 40 MiB from
# the destination), its page directory and the devicetree near RAM's end.
IMAGE_LOAD = 0x44000000
MACHINE_FIRMWARE_TYPE = 0xffffffff
HYP_MACHINE = "virt,virtualization=on"
# Traps the firmware may have left; the stub clears them, HYP mode with
# its MMU on never installs the stub.
HCR_PRESET = 0x00086000            # TSC, TWE, TWI
HSTR_PRESET = 0x00008000           # T15
HCPTR_PRESET = 0x00000c00          # TCP10, TCP11
HSCTLR_CP15BEN = 1 << 5
HSCTLR_TE = 1 << 30

CPSR_SVC_IRQ_ON = loader.CPSR_SVC_IRQ_ON   # A and F masked, IRQ enabled
CPSR_HYP_NO_MASKS = 0x01a


def image(name):
    return os.path.join(IMAGES, name + ".img")


def symbols(name):
    return harness.load_symbols(os.path.join(IMAGES, name + ".syms"))


Case = collections.namedtuple("Case", "label machine cpsr flags mode ran")
# ran: the routines of the image that must run (True) or must not (False).
# The memory-start probe and the relocation never run on this path;
# enable_caches runs exactly when the image builds its own mapping (MMU off
# at entry); the stub serves only HYP mode with its MMU off, and the HVC
# entry of HYP mode only HYP mode with its MMU on.
NEVER = {"probe_memory_start": False, "restart_after_relocation": False}
CASES = [
    Case("SVC, MMU on", "virt", CPSR_SVC_IRQ_ON, loader.FLAG_MMU, harness.PSR_MODE_SVC,
         {**NEVER, "enable_caches": False, "install_hyp_stub": False}),
    Case("SVC, MMU off", "virt", CPSR_SVC_IRQ_ON, 0, harness.PSR_MODE_SVC,
         {**NEVER, "enable_caches": True, "install_hyp_stub": False}),
    Case("HYP, HYP MMU on", HYP_MACHINE, CPSR_HYP_NO_MASKS,
         loader.FLAG_MMU | loader.FLAG_HYP_THUMB_EXCEPTIONS, harness.PSR_MODE_HYP,
         {**NEVER, "enable_caches": False, "install_hyp_stub": False,
          "jump_to_kernel_after_hyp_mmu_off": True}),
    Case("HYP, HYP MMU off", HYP_MACHINE, CPSR_HYP_NO_MASKS, 0, harness.PSR_MODE_HYP,
         {**NEVER, "enable_caches": True, "install_hyp_stub": True,
          "hyp_stub_hvc_handler": True, "jump_to_kernel_after_hyp_mmu_off": False}),
]


class HandoverEntry(unittest.TestCase):
    def boot(self, name, machine, cpsr, flags, trace_symbols):
        """Calls uefi_handover_entry of `name` loaded at IMAGE_LOAD; returns
        (run, trace text, devicetree address). The trace covers the first
        instruction of each symbol in trace_symbols."""
        syms = symbols(name)
        dtb = loader.RAM + 1024 * 0x100000 - 0x200000
        ranges = ",".join(f"{IMAGE_LOAD + syms[s][0]:#x}+4" for s in trace_symbols)
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "trace")
            run = loader.run(
                image(name), IMAGE_LOAD, cpsr=cpsr, machine=machine,
                entry_offset=syms["uefi_handover_entry"][0],
                r0=KERNEL_DESTINATION, r1=dtb, dtb_dst=dtb,
                flags=flags | loader.FLAG_HYP_TRAPS | loader.FLAG_R2_DTB_SIZE,
                hcr=HCR_PRESET, hstr=HSTR_PRESET, hcptr=HCPTR_PRESET,
                extra_args=["-d", "exec,nochain", "-D", log, "-dfilter", ranges])
            trace = ""
            if os.path.exists(log):
                with open(log) as f:
                    trace = f.read()
        return run, trace, dtb

    def test_the_four_firmware_states(self):
        for name in ("probe-tiny", "probe-4m"):
            syms = symbols(name)
            vectors = IMAGE_LOAD + syms["kernel_entry_hyp_vectors"][0]
            for case in CASES:
                with self.subTest(case.label, image=name):
                    watched = ("uefi_handover_entry",) + tuple(case.ran)
                    run, trace, dtb = self.boot(name, case.machine, case.cpsr, case.flags,
                                                watched)
                    self.assertIsNotNone(run.report, f"no probe report: {run}")
                    rep = run.report
                    self.assertEqual(run.status, 0, f"probe status: {run}")
                    self.assertEqual(rep["crc"], "ok")
                    self.assertEqual((rep["r0"], rep["r1"], rep["r2"]),
                                     (0, MACHINE_FIRMWARE_TYPE, dtb))
                    self.assertEqual(rep["dtmagic"], 0xd00dfeed)
                    self.assertEqual(rep["pc"], KERNEL_DESTINATION)
                    self.assertEqual(rep["cpsr"] & harness.PSR_MODE_MASK, case.mode,
                                     f"mode in cpsr {rep['cpsr']:#x}")
                    self.assertEqual(rep["cpsr"] & 0x20, 0, "A32 state")
                    self.assertEqual(rep["sctlr"] & harness.SCTLR_M, 0, "MMU off")
                    self.assertEqual(rep["sctlr"] & harness.SCTLR_C, 0, "data cache off")
                    if case.mode == harness.PSR_MODE_SVC:
                        # The masks stay as the firmware left them.
                        self.assertEqual(rep["cpsr"] & 0x1c0, case.cpsr & 0x1c0,
                                         f"interrupt masks in cpsr {rep['cpsr']:#x}")
                    else:
                        self.assertEqual(rep["hsctlr"] & (harness.SCTLR_M | harness.SCTLR_C), 0,
                                         "HYP MMU and data cache off")
                        self.assertEqual(rep["hsctlr"] & HSCTLR_TE, 0, "HYP exceptions in A32")
                        if not case.ran["install_hyp_stub"]:
                            # The cache routines ran in HYP mode: their CP15
                            # barriers were enabled first.
                            self.assertEqual(rep["hsctlr"] & HSCTLR_CP15BEN, HSCTLR_CP15BEN,
                                             "HSCTLR.CP15BEN set in HYP mode")
                        self.assertEqual(rep["hvbar"], vectors)
                        traps = (rep["hcr"], rep["hstr"], rep["hcptr"])
                        if case.ran["install_hyp_stub"]:
                            self.assertEqual(traps, (0, 0, 0), "the stub clears the traps")
                        else:
                            self.assertEqual(traps, (HCR_PRESET, HSTR_PRESET, HCPTR_PRESET),
                                             "the firmware's HYP state must stay")
                    self.assertIn(f"{IMAGE_LOAD + syms['uefi_handover_entry'][0]:08x}", trace,
                                  "the trace must see the hand-over entry")
                    for routine, ran in case.ran.items():
                        self.assertEqual(f"{IMAGE_LOAD + syms[routine][0]:08x}" in trace, ran,
                                         f"{routine} {'never ran' if ran else 'ran'}")


if __name__ == "__main__":
    unittest.main()

"""The entropy seed table on real firmware.

With a virtio RNG device, EDK2 and U-Boot offer EFI_RNG_PROTOCOL: the table
holds its 32 bytes, new on every boot. Without one, and without a
"RandomSeed" variable, there is no table and no message. A "RandomSeed"
written into EDK2's variable store before the boot (uefi/varstore.py), or
set by U-Boot's "setenv -e", follows the RNG's bytes in the table; on EDK2
it is gone on the next boot, from the firmware's view and from the flash.
"""
import os
import struct
import unittest
import uuid

import uefi  # first: it puts its helper modules (uefi/) on the path
import efi_tables as efi
import handover_checks as checks
import varstore
from handover_checks import Expect

RNG_DEVICE = ["-device", "virtio-rng-device"]
RNG_BYTES = 32
SEED_VENDOR = uuid.UUID("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b")
LINE = "console=ttyAMA0"
UBOOT_VARIABLE_DATA = 0x48000000


def seed_bytes(test, boot):
    """The seed bytes of the table, after checking where the record lies."""
    record = boot.records.get(efi.ENTROPY_SEED_GUID)
    test.assertIsNotNone(record, "no entropy seed table")
    seed_size = struct.unpack_from("<I", record, 0)[0]
    holder = efi.containing(boot.memory_map, boot.table(efi.ENTROPY_SEED_GUID).vendor_table)
    test.assertIsNotNone(holder, "the seed table lies outside the memory map")
    test.assertEqual(holder.type, efi.EfiACPIReclaimMemory, f"seed table in {holder}")
    return record[4:4 + seed_size]


class Seed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = uefi.Workdir("tovak-seed-")
        cls.image = uefi.image_path("probe-uefi")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def boot(self, firmware, label, rng, extra_loader=(), **kwargs):
        work = self.work.new(f"{firmware}-{label}")
        extra = (RNG_DEVICE if rng else []) + list(extra_loader)
        if firmware == "edk2":
            boot = uefi.boot_edk2(work, self.image, LINE, extra_args=extra, **kwargs)
        else:
            boot = uefi.boot_uboot(work, self.image, LINE, extra_args=extra, **kwargs)
        checks.check_handover(self, boot, Expect(LINE))
        return boot

    def test_rng_seeds_every_boot_anew(self):
        for firmware in ("edk2", "uboot"):
            with self.subTest(firmware=firmware):
                seeds = [seed_bytes(self, self.boot(firmware, f"rng-{n}", True)) for n in (1, 2)]
                for seed in seeds:
                    self.assertEqual(len(seed), RNG_BYTES)
                self.assertNotEqual(seeds[0], seeds[1], "two boots got the same seed")

    def test_no_source_no_table(self):
        for firmware in ("edk2", "uboot"):
            with self.subTest(firmware=firmware):
                boot = self.boot(firmware, "no-rng", False)
                self.assertIsNone(boot.table(efi.ENTROPY_SEED_GUID))
                self.assertEqual([line for line in boot.stub_lines() if "seed" in line.lower()], [])

    def test_random_seed_variable_set_in_uboot(self):
        # U-Boot's own "setenv -e" sets the variable from memory before
        # bootefi. The image does not return, so U-Boot cannot be asked
        # afterwards; the deletion is checked on EDK2 below.
        variable = bytes(range(0x90, 0x90 + 20))
        work = self.work.new("uboot-variable-data")
        data = os.path.join(work, "random-seed.bin")
        with open(data, "wb") as f:
            f.write(variable)
        before = (f"setenv -e -guid {SEED_VENDOR} -bs -rt -i {UBOOT_VARIABLE_DATA:#x}:{len(variable):#x} "
                  "RandomSeed")
        loader = ["-device", f"loader,file={data},addr={UBOOT_VARIABLE_DATA:#x},force-raw=on"]
        boot = self.boot("uboot", "with-variable", True, before=before, extra_loader=loader)
        seed = seed_bytes(self, boot)
        self.assertEqual(len(seed), RNG_BYTES + len(variable))
        self.assertEqual(seed[RNG_BYTES:], variable)

    def test_random_seed_variable_is_used_once(self):
        variable = bytes(range(0x40, 0x40 + 48))
        template = uefi.formatted_edk2_vars(self.work.new("edk2-vars"))
        store = varstore.VarStore(template)
        store.set("RandomSeed", variable, guid=SEED_VENDOR)
        store.save()

        first = self.boot("edk2", "with-variable", True, vars_template=template)
        seed = seed_bytes(self, first)
        self.assertEqual(len(seed), RNG_BYTES + len(variable))
        self.assertEqual(seed[RNG_BYTES:], variable)
        self.assertNotEqual(seed[:RNG_BYTES], bytes(RNG_BYTES))
        self.assertIsNone(varstore.VarStore(first.vars_file).get("RandomSeed", SEED_VENDOR),
                          "the variable is still in the flash")

        # The next boots start from the flash that the first one left.
        second = self.boot("edk2", "variable-gone", True, vars_template=first.vars_file)
        self.assertEqual(len(seed_bytes(self, second)), RNG_BYTES,
                         "the variable seeded a second boot")
        without_rng = self.boot("edk2", "variable-gone-no-rng", False, vars_template=first.vars_file)
        self.assertIsNone(without_rng.table(efi.ENTROPY_SEED_GUID))


if __name__ == "__main__":
    unittest.main()

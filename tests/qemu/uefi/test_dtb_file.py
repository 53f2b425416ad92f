"""A devicetree file named by "dtb=", on EDK2 with Secure Boot off.

With -initrd, EDK2's volume for the image (its DeviceHandle) holds the file
"initrd": here a devicetree with two memory reservations and a marker node,
which "dtb=initrd" names. The stub must load it, use it in place of the
firmware's tree and drop its reservations. EDK2 appends " initrd=initrd" to
the load options.
"""
import os
import unittest

import uefi  # first: it puts its helper modules (uefi/) on the path
import fdt
import handover_checks as checks
from handover_checks import Expect

SOURCE = """/dts-v1/;
/memreserve/ 0x48000000 0x10000;
/memreserve/ 0x49000000 0x1000;
/ {
	#address-cells = <2>;
	#size-cells = <2>;
	tovak-marker { value = <0x1234>; };
	memory@40000000 {
		device_type = "memory";
		reg = <0x0 0x40000000 0x0 0x40000000>;
	};
};
"""


class DevicetreeFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = uefi.Workdir("tovak-dtb-file-")
        cls.dtb = fdt.compile_source(SOURCE, os.path.join(cls.work.path, "file.dtb"))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_file_replaces_the_firmware_tree(self):
        line = "dtb=initrd console=ttyAMA0"
        boot = uefi.boot_edk2(self.work.new("dtb"), uefi.image_path("probe-uefi"), line,
                              initrd=self.dtb)
        checks.check_handover(self, boot, Expect(line, bootargs=line + " initrd=initrd",
                                                 devicetree_line="Using DTB from command line"))
        self.assertEqual(boot.fdt.node("/tovak-marker").u32("value"), 0x1234)
        self.assertIsNone(boot.firmware_fdt.node("/tovak-marker"))


if __name__ == "__main__":
    unittest.main()

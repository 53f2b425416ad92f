"""Assertions on what the kernel receives from the firmware path.

Each check takes the unittest case and a uefi.Boot that ended in the
probe's report; check_handover runs them all. They compare the probe's
registers, the devicetree at r2, the final memory map, the system table and
the configuration tables with each other and with what the firmware must
have done, so that a wrong pointer, a stale map or a missing record fails
with a message that names it.
"""
import os
import struct

import efi_tables as efi
import harness
import uefi

SVC = harness.PSR_MODE_SVC
HYP = harness.PSR_MODE_HYP
MODE_NAMES = {SVC: "SVC", HYP: "HYP"}
DESCRIPTOR_SIZES = {"edk2": 48, "uboot": 40, "uboot-hyp": 40}
FIRMWARE_DEVICETREE = "Using DTB from configuration table"
HSCTLR_M = 0x1
HSCTLR_C = 0x4


class Expect:
    """What a boot is to show, besides the common state."""

    def __init__(self, command_line, *, mode=SVC, quiet=False, debug=False, novamap=False,
                 bootargs=None, messages=(), devicetree_line=FIRMWARE_DEVICETREE):
        self.command_line = command_line
        self.mode = mode
        self.quiet = quiet
        self.debug = debug
        self.novamap = novamap
        # The line the stub keeps (None: the command line itself).
        self.bootargs = command_line if bootargs is None else bootargs
        # ERROR and WARNING lines expected, without the "EFI stub: " prefix.
        self.messages = list(messages)
        self.devicetree_line = devicetree_line


def check_handover(test, boot, expect):
    check_kernel_entry(test, boot, expect)
    check_devicetree(test, boot, expect)
    check_memory_map(test, boot)
    check_system_table(test, boot, expect)
    check_configuration_tables(test, boot, expect)
    check_boot_heap(test, boot)
    check_console(test, boot, expect)


def check_kernel_entry(test, boot, expect):
    test.assertEqual(boot.outcome, uefi.HANDOVER, f"the kernel was never entered: {boot!r}")
    test.assertIsNone(boot.read_error, f"hand-over state unreadable: {boot!r}")
    rep = boot.report
    test.assertIsNotNone(rep, f"no probe report: {boot!r}")
    test.assertEqual(rep["crc"], "ok", "the decompressed kernel is damaged")
    kernel = os.path.join(uefi.IMAGES, "..", "kernels", uefi.image_name(boot.image) + ".bin")
    test.assertEqual(rep["size"], os.path.getsize(kernel))
    test.assertEqual(rep["r0"], 0)
    test.assertEqual(rep["r1"], 0xffffffff, "r1 must be the firmware path's machine type")
    test.assertEqual(rep["dtmagic"], 0xd00dfeed, "r2 must point at a devicetree")
    base = rep["pc"] - uefi.KERNEL_LOAD_OFFSET
    test.assertEqual(base % uefi.KERNEL_BASE_ALIGN, 0,
                     f"kernel entered at {rep['pc']:#x}, not a 2 MiB-aligned base + 0x8000")
    test.assertEqual(rep["cpsr"] & harness.PSR_MODE_MASK, expect.mode,
                     f"kernel entered in mode {rep['cpsr'] & 0x1f:#x}")
    test.assertEqual(rep["cpsr"] & 0x20, 0, "A32 state")
    test.assertEqual(rep["sctlr"] & (harness.SCTLR_M | harness.SCTLR_C), 0, "MMU and D-cache off")
    if expect.mode == HYP:
        test.assertEqual(rep["hsctlr"] & (HSCTLR_M | HSCTLR_C), 0, "HYP MMU and D-cache off")


def outside_chosen(tree):
    """Every node but /chosen and what lies below it: path -> properties."""
    return {node.path: dict(node.properties) for node in tree.nodes()
            if node.path != "/chosen" and not node.path.startswith("/chosen/")}


def chosen(test, boot):
    node = boot.fdt.node("/chosen")
    test.assertIsNotNone(node, "the devicetree has no /chosen")
    return node


def check_devicetree(test, boot, expect):
    tree = boot.fdt
    test.assertEqual(tree.reservations, [], "memory-reservation entries left in the devicetree")
    if expect.devicetree_line == FIRMWARE_DEVICETREE:
        test.assertIsNotNone(boot.firmware_fdt, "no devicetree configuration table")
        test.assertEqual(outside_chosen(tree), outside_chosen(boot.firmware_fdt),
                         "the devicetree is not a copy of the firmware's")
    node = chosen(test, boot)
    if expect.bootargs:
        test.assertEqual(node.prop("bootargs"), expect.bootargs.encode() + b"\0")
    else:
        # An empty line writes nothing: what the source tree had stays.
        source = boot.firmware_fdt.node("/chosen") if boot.firmware_fdt else None
        test.assertEqual(node.prop("bootargs"), source.prop("bootargs") if source else None)
    for name, size in (("tovak,uefi-system-table", 8), ("tovak,uefi-mmap-start", 8),
                       ("tovak,uefi-mmap-size", 4), ("tovak,uefi-mmap-desc-size", 4),
                       ("tovak,uefi-mmap-desc-ver", 4)):
        test.assertIsNotNone(node.prop(name), f"/chosen lacks {name}")
        test.assertEqual(len(node.prop(name)), size, name)
    record = boot.map_record
    test.assertIsNotNone(record, "the memory-map properties name no readable map")
    test.assertEqual(node.u64("tovak,uefi-mmap-start"),
                     boot.map_record_address + efi.BOOT_MEMORY_MAP_HEADER)
    test.assertEqual(node.u32("tovak,uefi-mmap-size"), record.map_bytes)
    test.assertEqual(node.u32("tovak,uefi-mmap-desc-size"), record.descriptor_size)
    test.assertEqual(node.u32("tovak,uefi-mmap-desc-ver"), record.descriptor_version)
    test.assertEqual(record.descriptor_size, DESCRIPTOR_SIZES[boot.firmware])
    test.assertEqual(record.descriptor_version, 1)
    test.assertEqual(record.map_bytes % record.descriptor_size, 0)
    test.assertLessEqual(record.map_bytes, record.capacity_bytes)


def check_memory_map(test, boot):
    """The map in the devicetree is the final one: it already shows the
    allocations made just before ExitBootServices."""
    memory_map = boot.memory_map
    test.assertTrue(memory_map, "empty memory map")
    ordered = sorted(memory_map, key=lambda d: d.physical_start)
    for d in ordered:
        test.assertEqual(d.physical_start % efi.PAGE, 0, repr(d))
        test.assertGreater(d.pages, 0, repr(d))
    for a, b in zip(ordered, ordered[1:]):
        test.assertLessEqual(a.end, b.physical_start, f"overlapping descriptors {a} and {b}")
    rep = boot.report
    region = rep["pc"] - uefi.KERNEL_LOAD_OFFSET + uefi.REGION_OFFSET
    test.assertEqual(efi.types_over(memory_map, region, region + uefi.REGION_SIZE),
                     {efi.EfiLoaderData}, f"kernel region at {region:#x} is not EfiLoaderData")
    test.assertEqual(efi.types_over(memory_map, rep["r2"], rep["r2"] + uefi.DEVICETREE_BUFFER),
                     {efi.EfiLoaderData}, "the 2 MiB devicetree buffer is not EfiLoaderData")
    holder = efi.containing(memory_map, boot.map_record_address)
    test.assertIsNotNone(holder, "the memory map's own record lies outside the map")
    test.assertEqual(holder.type, efi.EfiACPIReclaimMemory, f"map record in {holder}")


def check_system_table(test, boot, expect):
    st = boot.system_table
    test.assertIsNotNone(st, "no system table read")
    test.assertEqual(st.signature, efi.SYSTEM_TABLE_SIGNATURE,
                     f"no system table at {boot.system_table_address:#x}")
    test.assertEqual(st.boot_services, 0, "BootServices still set: boot services were not left")
    test.assertEqual(boot.runtime_services_signature, efi.RUNTIME_SERVICES_SIGNATURE,
                     f"RuntimeServices {st.runtime_services:#x} leads to no runtime services table")
    runtime = [d for d in boot.memory_map if d.runtime]
    test.assertTrue(runtime, "no runtime descriptors in the final map")
    addresses = efi.AddressMap(boot.memory_map)
    if expect.novamap:
        for d in runtime:
            test.assertEqual(d.virtual_start, d.physical_start, f"efi=novamap, yet {d}")
        test.assertFalse(addresses.is_virtual(st.runtime_services))
    else:
        test.assertEqual([d.virtual_start for d in runtime], efi.expected_virtual_starts(boot.memory_map),
                         "VirtualStart values are not the assigned runtime map "
                         "(all ones: SetVirtualAddressMap failed)")
        test.assertTrue(addresses.is_virtual(st.runtime_services),
                        f"RuntimeServices {st.runtime_services:#x} not converted: "
                        "SetVirtualAddressMap did not run")


def check_configuration_tables(test, boot, expect):
    entries = boot.configuration
    test.assertIsNotNone(entries, "no configuration table read")
    for guid in (efi.MEMRESERVE_GUID, efi.BOOT_MEMORY_MAP_GUID, efi.BOOT_CPU_STATE_GUID):
        test.assertEqual(sum(1 for e in entries if e.guid == guid), 1,
                         f"configuration table {guid}: {entries}")
    test.assertEqual(boot.records[efi.MEMRESERVE_GUID], bytes(16))
    test.assertEqual(boot.table(efi.BOOT_MEMORY_MAP_GUID).vendor_table, boot.map_record_address,
                     "the memory-map properties and the memory-map table name different records")
    for guid in (efi.MEMRESERVE_GUID, efi.BOOT_CPU_STATE_GUID):
        holder = efi.containing(boot.memory_map, boot.table(guid).vendor_table)
        test.assertIsNotNone(holder, f"{guid} record outside the map")
        test.assertEqual(holder.type, efi.EfiLoaderData, f"{guid} record in {holder}")
    cpsr_entry, control_entry, cpsr_handoff, control_handoff = struct.unpack(
        "<4I", boot.records[efi.BOOT_CPU_STATE_GUID])
    for label, cpsr, control in (("entry", cpsr_entry, control_entry),
                                 ("hand-over", cpsr_handoff, control_handoff)):
        test.assertEqual(cpsr & harness.PSR_MODE_MASK, expect.mode,
                         f"processor-state record: mode at {label} {cpsr:#x}")
        test.assertEqual(control & 1, 1, f"processor-state record: MMU off at {label}")


def check_boot_heap(test, boot):
    """The boot heap lies inside the loaded image: SizeOfImage covers it, so
    the firmware's map shows its pages as the image's own."""
    with open(boot.image, "rb") as f:
        head = f.read(0x200)
    pe = struct.unpack_from("<I", head, 0x3c)[0]
    size_of_image = struct.unpack_from("<I", head, pe + 24 + 56)[0]
    heap_end = uefi.image_symbols(uefi.image_name(boot.image))["__heap_end"][0]
    test.assertGreaterEqual(size_of_image, heap_end, "SizeOfImage does not cover the boot heap")
    test.assertIsNotNone(boot.image_base, "the loaded image is in no EfiLoaderCode range")
    test.assertEqual(efi.types_over(boot.memory_map, boot.image_base, boot.image_base + heap_end),
                     {efi.EfiLoaderCode},
                     f"image at {boot.image_base:#x} up to its heap end {heap_end:#x}")


def check_console(test, boot, expect):
    lines = boot.stub_lines()
    if expect.quiet:
        test.assertEqual([line for line in lines if not line.startswith(uefi.STUB + "ERROR: ")], [],
                         "quiet shows only errors")
    else:
        for text in ("Booting Tovak Kernel...",
                     f"Entering in {MODE_NAMES[expect.mode]} mode with MMU enabled",
                     expect.devicetree_line,
                     "Exiting boot services..."):
            test.assertIn(uefi.STUB + text, lines)
    debug = [line for line in lines if line.startswith(uefi.STUB + "DEBUG: ")]
    if expect.debug and not expect.quiet:
        pc = boot.report["pc"]
        test.assertIn(f"{uefi.STUB}DEBUG: image addr == {pc:#x}, reserve_addr == "
                      f"{pc - uefi.KERNEL_LOAD_OFFSET + uefi.REGION_OFFSET:#x}", debug)
    else:
        test.assertEqual(debug, [], "debug lines without efi=debug")
    problems = [line[len(uefi.STUB):] for line in lines
                if line.startswith((uefi.STUB + "ERROR: ", uefi.STUB + "WARNING: "))]
    test.assertEqual(problems, expect.messages)


def cut_command_line(text):
    """The line the stub keeps of an ASCII command line, and the length
    reported when it is cut (None when it is not): the walk ends at NUL or
    LF; at 1024 bytes the line is cut before its last unquoted white space."""
    count = cut = 0
    quoting = False
    for ch in text:
        if ch in "\0\n":
            break
        if ch == '"':
            quoting = not quoting
        elif ch in " \t\v\f\r" and not quoting:
            cut = count
        count += 1
        if count >= 1024:
            return text[:cut], cut
    return text[:count], None

#!/usr/bin/env python3
"""Build checks of the linked boot image.

1. Position independence: the only load-time fix-up is the GOT. Every
   relocation kept in the linked ELF (linked with --emit-relocs) must be
   PC-relative or GOT-relative, except absolute words whose value is an
   image offset by design: the headers, the extension table and the link
   addresses in link_position_record. GOT entries are filled by the linker
   and carry no relocation.
2. Code that runs before the GOT fix-up (the memory-start probe, libfdt's
   read functions, the string routines) makes no GOT access.
3. The bare path calls no compiler helper (libgcc): the default helpers
   need ARMv4T, the bare path runs on ARMv4.
4. The UEFI stub and the libraries it calls (--no-got) never use the GOT:
   the stub runs where the firmware loaded it, without the fix-up, and
   reaches its globals PC-relative.
5. Symbols named with --forbid-symbol are neither in the image nor wanted
   by a library given to --no-got (the stub's code can be linked only in
   part while its entry is a placeholder); e.g. the 64-bit division
   helpers, which the stub's formatter must not need.

With --syms-out, also writes the symbol map (address, size, type, name).
"""
import argparse
import re
import subprocess
import sys

PC_RELATIVE = {
    "R_ARM_NONE", "R_ARM_PC24", "R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_REL32",
    "R_ARM_PREL31", "R_ARM_V4BX", "R_ARM_ALU_PC_G0_NC", "R_ARM_ALU_PC_G0",
    "R_ARM_ALU_PC_G1_NC", "R_ARM_ALU_PC_G1", "R_ARM_ALU_PC_G2", "R_ARM_LDR_PC_G0",
    "R_ARM_LDR_PC_G1", "R_ARM_LDR_PC_G2", "R_ARM_LDRS_PC_G0", "R_ARM_LDC_PC_G0",
}
GOT_ACCESS = {
    "R_ARM_GOT_BREL", "R_ARM_GOT_PREL", "R_ARM_GOT32", "R_ARM_GOT_ABS",
    "R_ARM_GOT_BREL12", "R_ARM_GOTOFF32", "R_ARM_GOTOFF12", "R_ARM_BASE_PREL",
    "R_ARM_GOTPC", "R_ARM_BASE_ABS",
}
# Compiler helpers the code generator may call; none may reach the bare path.
LIBGCC = re.compile(r"^(__aeabi_(?!memcpy|memmove|memset|memclr)\w+|__\w+[sdt]i[23]|__gnu_\w+|__clz\w*|__ctz\w*)$")


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def symbols(nm, elf):
    table = {}
    lines = run([nm, "-n", "-S", elf]).splitlines()
    for line in lines:
        parts = line.split()
        if len(parts) == 4:
            addr, size, kind, name = parts
            table[name] = (int(addr, 16), int(size, 16), kind)
        elif len(parts) == 3:
            addr, kind, name = parts
            table.setdefault(name, (int(addr, 16), 0, kind))
    return table, lines


def relocations(readelf, path):
    """Yields (section, offset, type, symbol) for every relocation in path."""
    section = None
    for line in run([readelf, "-r", "-W", path]).splitlines():
        m = re.match(r"Relocation section '([^']+)'", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"^\s*([0-9a-f]{8})\s+[0-9a-f]+\s+(R_ARM_\w+)\s*(?:[0-9a-f]+\s+(\S+))?", line)
        if m:
            yield section, int(m.group(1), 16), m.group(2), m.group(3) or ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--readelf", default="arm-none-eabi-readelf")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--pre-fixup", nargs="*", default=[])
    ap.add_argument("--bare-path", nargs="*", default=[])
    ap.add_argument("--no-got", nargs="*", default=[])
    ap.add_argument("--forbid-symbol", nargs="*", default=[])
    ap.add_argument("--syms-out")
    args = ap.parse_args()

    errors = []
    syms, lines = symbols(args.nm, args.elf)

    def span(name, words=None):
        addr, size, _ = syms[name]
        return addr, addr + (4 * words if words is not None else size)

    allowed_absolute = [
        (0, 0x1000),                                   # headers
        span("boot_extension_table"),
        span("link_position_record", 5),               # link addresses
    ]
    for section, offset, rtype, sym in relocations(args.readelf, args.elf):
        if rtype in PC_RELATIVE or rtype in GOT_ACCESS:
            continue
        if rtype == "R_ARM_ABS32" and any(lo <= offset < hi for lo, hi in allowed_absolute):
            continue
        errors.append(f"{args.elf}: load-address dependent {rtype} at {offset:#x} "
                      f"({section}, {sym or '?'})")

    for path in args.pre_fixup:
        for section, offset, rtype, sym in relocations(args.readelf, path):
            if rtype in GOT_ACCESS:
                errors.append(f"{path}: GOT access ({rtype} {sym}) in code that runs "
                              f"before the GOT fix-up ({section}+{offset:#x})")

    for path in args.no_got:
        for section, offset, rtype, sym in relocations(args.readelf, path):
            if rtype in GOT_ACCESS:
                errors.append(f"{path}: GOT access ({rtype} {sym}) in code of the UEFI stub's "
                              f"path, which runs without the GOT fix-up ({section}+{offset:#x})")

    for name in args.forbid_symbol:
        if name in syms:
            errors.append(f"{args.elf}: {name} has reached the image")
    for path in args.no_got:
        for line in run([args.nm, "-u", path]).splitlines():
            name = line.split()[-1] if line.split() else ""
            if name in args.forbid_symbol:
                errors.append(f"{path}: the UEFI stub calls {name}")

    for path in args.bare_path:
        for line in run([args.nm, "-u", path]).splitlines():
            name = line.split()[-1] if line.split() else ""
            if LIBGCC.match(name):
                errors.append(f"{path}: the bare path calls the compiler helper {name}")

    for err in errors:
        print("check_image: " + err, file=sys.stderr)
    if errors:
        return 1
    if args.syms_out:
        with open(args.syms_out, "w") as f:
            f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

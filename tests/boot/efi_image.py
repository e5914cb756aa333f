#!/usr/bin/env python3
"""Checks the EFI image against the ELF executable it came from.

The image is linked at a fixed address (boot/efi/efi.lds) and carries no
relocations: the firmware must load it at its image base, and every
absolute address in it (the kernel code model's 32-bit ones, the quirk
table's pointers) must already be right there. So: the executable has no
dynamic part and no relocations; the PE image says "relocations stripped",
has the link address as its base and efi_entry as its entry point; every
allocated ELF section lies inside a PE section (the conversion keeps only
the sections it is told to); and the built-in quirk table, read from the PE
file's bytes, points at code and strings inside the image.

  efi_image.py --elf dmi-efi.elf --image BOOTX64.EFI --base 0x4000000

Exit status: 0 pass, 1 fail (the image not built too: it needs gnu-efi).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

# The built-in quirk table (struct dmi_system_id, 88 bytes a row): 16 rows
# and the terminating one; rows 1 and 2 test one slot, rows 3 to 16 two.
QUIRK_TABLE_SYMBOL = "dmi_system_id"
ROW_BYTES = 88
ROWS = 16
CRITERIA = [1, 1] + [2] * 14
RELOCS_STRIPPED = 0x0001


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def elf_sections(path):
    out = {}
    for line in run("readelf", "-SW", path).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)", line)
        if m and m.group(1) != "NULL":
            name, kind, addr, size, flags = m.groups()
            out[name] = dict(kind=kind, addr=int(addr, 16), size=int(size, 16), flags=flags)
    return out


def pe_sections(path):
    out = {}
    for line in run("objdump", "-h", path).splitlines():
        m = re.match(r"\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m:
            out[m.group(1)] = dict(addr=int(m.group(3), 16), size=int(m.group(2), 16), offset=int(m.group(4), 16))
    return out


def symbols(path):
    out = {}
    for line in run("readelf", "-sW", path).splitlines():
        f = line.split()
        if len(f) >= 8 and f[0].endswith(":") and f[1] != "Value":
            out[f[7]] = (int(f[1], 16), int(f[2], 0) if f[2].isdigit() else int(f[2], 16))
    return out


def inside(addr, size, secs):
    for name, s in secs.items():
        if s["addr"] <= addr and addr + size <= s["addr"] + s["size"]:
            return name
    return None


def check(elf, image, base):
    problems = []
    es, ps = elf_sections(elf), pe_sections(image)
    for name in (".text", ".data"):
        if name not in ps:
            problems.append(f"the PE image has no {name} section")
    if ".reloc" in ps:
        problems.append("the PE image has a .reloc section: it would claim to be relocatable")

    for name, s in es.items():
        if "A" in s["flags"] and s["size"] and inside(s["addr"], s["size"], ps) is None:
            problems.append(f"ELF section {name} ({s['size']:#x} bytes at {s['addr']:#x}) is not inside any "
                            f"PE section: the conversion drops it")
        if name in (".dynamic", ".interp", ".rela.dyn", ".got.plt", ".plt") and s["size"]:
            problems.append(f"ELF section {name}: the image must need no loader")
    header = run("readelf", "-hW", elf)
    if not re.search(r"Type:\s+EXEC", header):
        problems.append("the ELF file is not an executable (ET_EXEC)")
    relocs = run("readelf", "-rW", elf)
    if "There are no relocations" not in relocs:
        problems.append(f"the executable carries relocations:\n{relocs}")

    pe = run("objdump", "-p", image)
    image_base = re.search(r"ImageBase\s+([0-9a-f]+)", pe)
    if not image_base or int(image_base.group(1), 16) != base:
        problems.append(f"PE image base {image_base and image_base.group(1)}, expected {base:#x}")
    chars = re.search(r"Characteristics\s+0x([0-9a-f]+)", pe)
    if not chars or not int(chars.group(1), 16) & RELOCS_STRIPPED:
        problems.append("the PE image is not marked 'relocations stripped': the firmware could load it "
                        "anywhere, and nothing in it would follow")
    subsystem = re.search(r"Subsystem\s+([0-9a-f]+)", pe)
    if not subsystem or int(subsystem.group(1), 16) != 10:
        problems.append("the PE image is not an EFI application (subsystem 10)")

    syms = symbols(elf)
    entry = re.search(r"AddressOfEntryPoint\s+([0-9a-f]+)", pe)
    if not entry or "efi_entry" not in syms or base + int(entry.group(1), 16) != syms["efi_entry"][0]:
        problems.append(f"the PE entry point is not efi_entry ({entry and entry.group(1)})")
    for sym, want in (("dmi_scan_machine", ".text"), ("dmi_efi_get_table", ".text"), ("efi_main", ".text")):
        if sym not in syms:
            problems.append(f"symbol {sym} not in {elf}")
        elif inside(syms[sym][0], max(syms[sym][1], 1), ps) != want:
            problems.append(f"{sym} at {syms[sym][0]:#x} does not lie in PE section {want}")

    table = syms.get(QUIRK_TABLE_SYMBOL)
    if table is None:
        problems.append(f"no quirk table symbol {QUIRK_TABLE_SYMBOL} in {elf}")
    elif table[1] != (ROWS + 1) * ROW_BYTES or inside(table[0], table[1], ps) != ".data":
        problems.append(f"the quirk table ({table[1]} bytes at {table[0]:#x}) is not {ROWS + 1} rows in .data")
    elif ".text" in ps and ".data" in ps:
        with open(image, "rb") as f:
            f.seek(ps[".data"]["offset"] + table[0] - ps[".data"]["addr"])
            raw = f.read(table[1])

        def word(at):
            return int.from_bytes(raw[at:at + 8], "little")
        for row in range(ROWS + 1):
            at = row * ROW_BYTES
            callback, ident = word(at), word(at + 8)
            subs = [word(at + 16 + 16 * i + 8) for i in range(4)]
            if row == ROWS:
                if ident or callback:
                    problems.append("the quirk table's last row is not the terminator")
                continue
            if inside(callback, 1, {".text": ps[".text"]}) is None:
                problems.append(f"quirk row {row + 1}: callback {callback:#x} is not code in the image")
            wanted = CRITERIA[row]
            for what, ptr in [("ident", ident)] + [(f"criterion {i + 1}", p) for i, p in enumerate(subs[:wanted])]:
                if inside(ptr, 1, {".data": ps[".data"]}) is None:
                    problems.append(f"quirk row {row + 1}: {what} {ptr:#x} is not a string in the image")
            if any(subs[wanted:]):
                problems.append(f"quirk row {row + 1}: criteria beyond the {wanted} it has")
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--elf", required=True, help="the linked executable (dmi-efi.elf)")
    ap.add_argument("--image", required=True, help="the PE application (BOOTX64.EFI)")
    ap.add_argument("--base", required=True, type=lambda s: int(s, 0), help="the link address (DMI_EFI_BASE)")
    args = ap.parse_args()
    missing = [p for p in (args.elf, args.image) if not os.path.exists(p)]
    missing += [t for t in ("readelf", "objdump") if not shutil.which(t)]
    if missing:
        print(f"FAIL: missing {', '.join(missing)} (the image needs gnu-efi: scripts/deps.sh --all, "
              "or apt-get install gnu-efi binutils; then configure again)", file=sys.stderr)
        return 1
    problems = check(args.elf, args.image, args.base)
    for p in problems:
        print(f"FAIL: {p}")
    if not problems:
        print("pass: a fixed-address image with no relocations; every section and the quirk table's "
              "pointers lie inside it")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

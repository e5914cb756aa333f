#!/usr/bin/env python3
"""Checks the layout of the EFI image against the ELF object it came from.

The PE conversion keeps only the sections it is told to keep, and the
image's absolute pointers are fixed up at start by gnu-efi's _relocate
from the DT_RELA range. So the module's code and data (.init.text and
.init.data) must lie inside PE sections, every dynamic relocation must be
one _relocate applies (R_X86_64_RELATIVE), inside the DT_RELA range, with
both the patched word and its target inside the image, and the built-in
quirk table must carry one relocation per pointer it holds.

  efi_image.py --elf dmi-efi.so --image BOOTX64.EFI

Exit status: 0 pass, 1 fail (the image not built too: it needs gnu-efi).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

# The built-in quirk table: 16 rows with a callback and an ident each, and
# 30 criterion texts (rows 1 and 2 test one slot, rows 3 to 16 two).
QUIRK_TABLE_SYMBOL = "_ZL13dmi_system_id"
QUIRK_TABLE_POINTERS = 16 * 2 + 1 + 1 + 14 * 2
# Sections the conversion may drop: read only by the ELF dynamic linker.
DROPPABLE = {".hash", ".gnu.hash", ".dynstr", ".comment"}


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
    lines = run("objdump", "-h", path).splitlines()
    for line in lines:
        m = re.match(r"\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+", line)
        if m:
            out[m.group(1)] = dict(addr=int(m.group(3), 16), size=int(m.group(2), 16))
    return out


def symbols(path):
    out = {}
    for line in run("readelf", "-sW", path).splitlines():
        f = line.split()
        if len(f) >= 8 and f[0].endswith(":") and f[1] != "Value":
            out[f[7]] = (int(f[1], 16), int(f[2], 0) if f[2].isdigit() else int(f[2], 16))
    return out


def dynamic(path):
    out = {}
    for line in run("readelf", "-dW", path).splitlines():
        m = re.match(r"\s*0x[0-9a-f]+\s+\((\w+)\)\s+(0x[0-9a-f]+|\d+)", line)
        if m:
            out[m.group(1)] = int(m.group(2), 0)
    return out


def relocations(path):
    out = []
    for line in run("readelf", "-rW", path).splitlines():
        f = line.split()
        if len(f) >= 3 and re.fullmatch(r"[0-9a-f]{16}", f[0]):
            addend = int(f[-1], 16) if re.fullmatch(r"[0-9a-f]+", f[-1]) else None
            out.append(dict(offset=int(f[0], 16), type=f[2], addend=addend))
    return out


def inside(addr, size, secs):
    for name, s in secs.items():
        if s["addr"] <= addr and addr + size <= s["addr"] + s["size"]:
            return name
    return None


def check(elf, image):
    problems = []
    es, ps = elf_sections(elf), pe_sections(image)

    for name, s in es.items():
        if "A" in s["flags"] and s["size"] and name not in DROPPABLE and inside(s["addr"], s["size"], ps) is None:
            problems.append(f"ELF section {name} ({s['size']:#x} bytes at {s['addr']:#x}) is not inside any "
                            f"PE section: the conversion drops it")
    for name in (".text", ".data", ".reloc", ".rela", ".dynamic"):
        if name not in ps:
            problems.append(f"the PE image has no {name} section")

    syms = symbols(elf)
    for sym, want in (("dmi_scan_machine", ".text"), ("dmi_efi_get_table", ".text"),
                      (QUIRK_TABLE_SYMBOL, ".data"), ("efi_main", ".text")):
        if sym not in syms:
            problems.append(f"symbol {sym} not in {elf}")
            continue
        addr, size = syms[sym]
        got = inside(addr, max(size, 1), ps)
        if got != want:
            problems.append(f"{sym} at {addr:#x} lies in PE section {got}, expected {want}")

    dyn = dynamic(elf)
    rela = es.get(".rela")
    if not rela:
        problems.append("the ELF object has no .rela section")
    elif dyn.get("RELA") != rela["addr"] or dyn.get("RELASZ") != rela["size"]:
        problems.append(f"DT_RELA/DT_RELASZ ({dyn.get('RELA')}, {dyn.get('RELASZ')}) do not cover .rela "
                        f"({rela['addr']:#x}, {rela['size']})")
    for tag in ("JMPREL", "REL", "TEXTREL"):
        if tag in dyn:
            problems.append(f"DT_{tag} present: _relocate would not apply those relocations")
    others = [n for n in es if n.startswith(".rela") and n != ".rela" and es[n]["size"]]
    if others:
        problems.append(f"relocation sections outside .rela: {others}")

    relocs = relocations(elf)
    wrong = [r for r in relocs if r["type"] != "R_X86_64_RELATIVE"]
    if wrong:
        problems.append(f"{len(wrong)} dynamic relocations of types {sorted({r['type'] for r in wrong})}: "
                        f"gnu-efi's _relocate applies only R_X86_64_RELATIVE")
    if rela and len(relocs) * 24 != rela["size"]:
        problems.append(f"{len(relocs)} relocations listed but .rela holds {rela['size'] // 24}")
    data = {".data": ps[".data"]} if ".data" in ps else {}
    stray = [r for r in relocs if inside(r["offset"], 8, data) is None]
    if stray:
        problems.append(f"{len(stray)} relocations patch words outside the PE .data section "
                        f"(first at {stray[0]['offset']:#x})")
    loose = [r for r in relocs if r["addend"] is not None and inside(r["addend"], 1, ps) is None]
    if loose:
        problems.append(f"{len(loose)} relocations point outside the image (first at {loose[0]['offset']:#x} "
                        f"to {loose[0]['addend']:#x})")

    if QUIRK_TABLE_SYMBOL in syms:
        base, size = syms[QUIRK_TABLE_SYMBOL]
        n = sum(1 for r in relocs if base <= r["offset"] < base + size)
        if n != QUIRK_TABLE_POINTERS:
            problems.append(f"the quirk table carries {n} relocations, expected one per pointer: "
                            f"{QUIRK_TABLE_POINTERS}")

    header = run("objdump", "-p", image)
    subsystem = re.search(r"Subsystem\s+([0-9a-f]+)", header)
    if not subsystem or int(subsystem.group(1), 16) != 10:
        problems.append("the PE image is not an EFI application (subsystem 10)")
    entry = re.search(r"AddressOfEntryPoint\s+([0-9a-f]+)", header)
    if not entry or inside(int(entry.group(1), 16), 1, {".text": ps.get(".text", dict(addr=0, size=0))}) is None:
        problems.append("the PE entry point is not inside .text")
    chars = re.search(r"Characteristics\s+0x([0-9a-f]+)", header)
    if not chars:
        problems.append("objdump -p shows no PE characteristics")
    elif int(chars.group(1), 16) & 0x1:
        problems.append("the PE image is marked 'relocations stripped': OVMF refuses to load it")
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--elf", required=True, help="the linked ELF shared object (dmi-efi.so)")
    ap.add_argument("--image", required=True, help="the PE application (BOOTX64.EFI)")
    args = ap.parse_args()
    missing = [p for p in (args.elf, args.image) if not os.path.exists(p)]
    missing += [t for t in ("readelf", "objdump") if not shutil.which(t)]
    if missing:
        print(f"FAIL: missing {', '.join(missing)} (the image needs gnu-efi: scripts/deps.sh --all, "
              "or apt-get install gnu-efi binutils; then configure again)", file=sys.stderr)
        return 1
    problems = check(args.elf, args.image)
    for p in problems:
        print(f"FAIL: {p}")
    if not problems:
        print("pass: the module's sections and every relocation lie inside the PE image")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

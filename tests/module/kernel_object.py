#!/usr/bin/env python3
"""Checks a module object built with the kernel line against what a kernel needs.

  kernel_object.py [--readme README.md -- FLAG...] OBJECT

- no SSE, AVX or x87 register in its code;
- no .eh_frame and no exception tables (.debug_frame, debug information
  that is never loaded, may be there with -g);
- every allocated section with contents is an init section (.init.text,
  .init.rodata, .init.data), string literals included; the one exception is
  .note.gnu.property, the linker's note that the code has IBT landing pads;
- its undefined symbols are host services or the retpoline/return thunks,
  and it does use the thunks;
- it links with ld at 0xffffffff80100000 (the host services placed beside
  it) with no truncated relocation;
- IBT: no indirect call or jump of its own (each goes through a thunk), and
  every function that may be reached indirectly starts with endbr64: the
  exported operations, and every function whose address is stored in data
  or taken in code.

With --readme, the kernel line in README.md's "Linking the module into a
host" section must be the FLAG list the build used.

Exit status: 0 pass, 1 a check failed (each failure on its own line), 2 usage.
"""

import os
import re
import subprocess
import sys
import tempfile

HOST_SERVICES = """
printk simple_strtoul __acpi_map_table __maddr_to_virt __virt_to_maddr _xmalloc xfree
strlen memcmp strstr strrchr strlcpy memcpy memset memmove pci_conf_read16 inl outl
acpi_force acpi_disabled acpi_noirq acpi_ht efi_enabled efi trampoline_start trampoline_phys video_flags
""".split()
THUNK = re.compile(r"^__x86_(indirect_thunk_r[a-z0-9]+|return_thunk)$")
INIT_SECTIONS = {".init.text", ".init.rodata", ".init.data"}
LINK_BASE = 0xFFFFFFFF80100000
SERVICES_BASE = 0xFFFFFFFF80400000
EXPORTED = {"dmi_scan_machine", "dmi_check_system", "dmi_get_date", "dmi_efi_get_table", "dmi_get_table",
            "dmi_end_boot"}


def run(*cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{cmd[0]} exited {r.returncode}: {r.stderr.strip()[:400]}")
    return r.stdout


def sections(obj):
    """name -> (size, flags) for every section header."""
    out = {}
    for line in run("readelf", "-SW", obj).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([A-Za-z]*)\s", line)
        if m:
            out[m.group(1)] = (int(m.group(2), 16), m.group(3))
    return out


def symbols(obj):
    """(name, type, bind, section index or UND, value) of every symbol."""
    out = []
    for line in run("readelf", "-sW", obj).splitlines():
        f = line.split()
        if len(f) >= 8 and f[0].endswith(":") and f[0][:-1].isdigit():
            out.append((f[7], f[3], f[4], f[6], int(f[1], 16)))
    return out


def relocations(obj):
    """(section the relocation patches, type, symbol, addend) of every relocation."""
    out = []
    cur = None
    for line in run("readelf", "-rW", obj).splitlines():
        m = re.match(r"Relocation section '\.rela(\S+)'", line)
        if m:
            cur = m.group(1)
            continue
        f = line.split()
        if cur and len(f) >= 5 and re.fullmatch(r"[0-9a-f]{16}", f[0]):
            addend = f[-1]
            sign = -1 if "-" in line.split(f[4], 1)[1][:3] else 1
            out.append((cur, f[2], f[4], sign * int(addend, 16)))
    return out


def disassembly(obj):
    """section -> {offset: instruction text} of every code section."""
    code, cur = {}, None
    for line in run("objdump", "-d", "--no-show-raw-insn", "-M", "att", obj).splitlines():
        m = re.match(r"Disassembly of section (\S+):", line)
        if m:
            cur = code.setdefault(m.group(1), {})
            continue
        m = re.match(r"\s*([0-9a-f]+):\s+(.*)$", line)
        if m and cur is not None:
            cur[int(m.group(1), 16)] = m.group(2).strip()
    return code


def readme_kernel_line(path):
    """Flags of the first command in README's linking section that uses -mcmodel=kernel."""
    text = open(path, encoding="utf-8").read()
    part = text.split("## Linking the module into a host", 1)
    if len(part) != 2:
        return None
    block = part[1].split("\n## ", 1)[0]
    lines = block.replace("\\\n", " ").splitlines()
    for line in lines:
        if "-mcmodel=kernel" in line:
            words = line.split()
            flags, skip = [], False
            for w in words[1:]:
                if skip:
                    skip = False
                    continue
                if w in ("-I", "-o"):
                    skip = True
                    continue
                if w == "-c" or not w.startswith("-"):
                    continue
                flags.append(w)
            return flags
    return None


def check(obj, readme=None, flags=None):
    fails = []
    if readme is not None:
        line = readme_kernel_line(readme)
        if line is None:
            fails.append(f"{readme}: no kernel line (-mcmodel=kernel) in its 'Linking the module into a host' section")
        elif line != flags:
            fails.append(f"{readme}: the kernel line {' '.join(line)} is not the build's {' '.join(flags)}")

    secs = sections(obj)
    code = disassembly(obj)
    for sec, insns in code.items():
        for off, text in insns.items():
            if re.search(r"%[xyz]mm\d|%st\b|%st\(|%k[0-7]\b|%mm\d", text):
                fails.append(f"SSE/AVX/x87 instruction in {sec}+{off:#x}: {text}")
                break
    for name in secs:
        # (.debug_frame, which -g writes, is debug information: never loaded.)
        if name.startswith(".eh_frame") or name.startswith(".gcc_except_table"):
            fails.append(f"unwind section {name} present")
    for name, (size, flags_) in secs.items():
        if "A" in flags_ and size > 0 and name not in INIT_SECTIONS and name != ".note.gnu.property":
            fails.append(f"allocated section {name} ({size} bytes) is not an init section")

    syms = symbols(obj)
    undefined = sorted({s[0] for s in syms if s[3] == "UND" and s[0]})
    for u in undefined:
        if u not in HOST_SERVICES and not THUNK.match(u):
            fails.append(f"undefined symbol {u} is neither a host service nor a thunk")
    if "__x86_return_thunk" not in undefined:
        fails.append("no return goes through __x86_return_thunk")

    # Link it at the kernel address with every undefined symbol placed beside it.
    with tempfile.TemporaryDirectory(prefix="dmi-kernel-link-") as d:
        lds = os.path.join(d, "kernel.lds")
        with open(lds, "w") as f:
            f.write("SECTIONS {\n  . = %#x;\n" % LINK_BASE +
                    "  .init.text : { *(.init.text .init.text.*) }\n"
                    "  .init.rodata : { *(.init.rodata .init.rodata.*) }\n"
                    "  .init.data : { *(.init.data .init.data.*) }\n"
                    "  /DISCARD/ : { *(.note.gnu.property) *(.comment) *(.note.GNU-stack) }\n}\n")
        defs = [f"--defsym={u}={SERVICES_BASE + 16 * i:#x}" for i, u in enumerate(undefined)]
        out = os.path.join(d, "linked.elf")
        r = subprocess.run(["ld", "-nostdlib", "-static", "-e", "0", "-T", lds, *defs, obj, "-o", out],
                           capture_output=True, text=True)
        if r.returncode != 0 or "truncated" in r.stderr:
            fails.append(f"ld at {LINK_BASE:#x} failed: {r.stderr.strip()[:600]}")
        else:
            linked = {s[0]: s[4] for s in symbols(out)}
            if linked.get("dmi_scan_machine", 0) < LINK_BASE:
                fails.append(f"dmi_scan_machine linked at {linked.get('dmi_scan_machine', 0):#x}, below {LINK_BASE:#x}")

    # IBT: indirect branches only through thunks; endbr64 where one may land.
    for sec, insns in code.items():
        for off, text in insns.items():
            if re.match(r"(notrack\s+)?(call|jmp)q?\s+\*", text):
                fails.append(f"indirect branch without a thunk in {sec}+{off:#x}: {text}")
    funcs = {}
    for name, typ, bind, ndx, value in syms:
        if typ == "FUNC" and ndx != "UND":
            funcs[name] = (bind, value)
    secname_of = {}
    for line in run("readelf", "-SW", obj).splitlines():
        m = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)", line)
        if m:
            secname_of[m.group(1)] = m.group(2)
    func_sec = {name: secname_of.get(ndx, "") for name, typ, bind, ndx, value in syms if typ == "FUNC"}

    def starts_with_endbr(sec, off):
        return code.get(sec, {}).get(off, "").startswith("endbr64")

    landing = set()
    for name, (bind, value) in funcs.items():
        if bind == "GLOBAL":
            landing.add((func_sec[name], value, name))
    for patched, rtype, sym, addend in relocations(obj):
        if patched.startswith(".debug"):
            continue
        direct = patched.startswith(".init.text") and rtype in ("R_X86_64_PLT32",)
        if sym in funcs and not direct:
            landing.add((func_sec[sym], funcs[sym][1], sym))
        elif sym in code and not patched.startswith(".init.text") and rtype == "R_X86_64_64":
            landing.add((sym, addend, f"{sym}+{addend:#x}"))
    for sec, off, what in sorted(landing):
        if not starts_with_endbr(sec, off):
            fails.append(f"{what} may be called indirectly but does not start with endbr64")
    for name in EXPORTED:
        if name not in funcs:
            fails.append(f"exported operation {name} not defined")
    return fails, undefined, landing


def main(argv):
    readme, flags = None, None
    if len(argv) >= 2 and argv[0] == "--readme":
        readme = argv[1]
        try:
            sep = argv.index("--")
        except ValueError:
            print(__doc__, file=sys.stderr)
            return 2
        flags, argv = argv[sep + 1:-1], argv[-1:]
    if len(argv) != 1 or argv[0].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    obj = argv[0]
    if not os.access(obj, os.R_OK):
        print(f"kernel_object: cannot read {obj}", file=sys.stderr)
        return 2
    try:
        fails, undefined, landing = check(obj, readme, flags)
    except RuntimeError as e:
        print(f"kernel_object: {obj}: {e}", file=sys.stderr)
        return 2
    for f in fails:
        print(f"kernel_object: {f}")
    if fails:
        return 1
    print(f"kernel_object: {obj}: {len(undefined)} undefined symbols (host services and thunks), "
          f"{len(landing)} indirect-call targets with endbr64, links at {LINK_BASE:#x}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

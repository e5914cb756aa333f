#!/usr/bin/env python3
"""Boots the EFI image under QEMU/OVMF (TCG) and checks its serial output.

Each case is one machine: a QEMU machine type, an SMBIOS entry-point type,
the nine identity strings given to QEMU with -smbios, and the settings file
\\dmi.cfg, with what its boot must show as the legacy cases have it: the
identity QEMU was told, the log lines of the rows it is meant to trigger,
the ACPI flags, the video word and the BIOS date. dmiscan then boots the
simulated machine on the entry points and tables the image printed, and its
report must equal the real boot's, key for key.

  efi_cases.py --list                                          names of the cases, one a line
  efi_cases.py --image BOOTX64.EFI --dmiscan DMISCAN CASE...   boots each case, exit 0 when all pass

Exit status: 0 pass, 1 fail (a missing QEMU, OVMF, mtools or image too: the
message names the install command), 2 usage error.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootlib  # noqa: E402
from bootlib import ACPI_HT, ACPI_NONE, ACPI_OFF, FORCED, KEYBOARD  # noqa: E402

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
QEMU = "qemu-system-x86_64"
INSTALL = "scripts/deps.sh --all (make test runs it), or apt-get install qemu-system-x86 ovmf gnu-efi mtools"
BOOT_TIMEOUT = 90  # seconds; OVMF needs about 5 s under TCG to reach the image
MEMORY_MIB = 256
EXIT_PORT = 0xF4
JSON_PREFIX = "dmi-json: "

# OVMF (edk2 2022.11) on QEMU 7.2: with smbios-entry-point-type=32 it
# publishes one SMBIOS 2.x entry point whose version is QEMU's, 2.8, with an
# embedded _DMI_ record of revision 0x28; with =64 it adds an SMBIOS 3 entry
# point of version 3.0 (the 2.x one then says 3.0 too), which the scan takes.
PRESENCE = {32: ["<2>SMBIOS 2.8 present.", "<2>DMI 2.8 present."], 64: ["<2>SMBIOS 3.0 present."]}
VERSIONS = {32: {"SMBIOS": (2, 8)}, 64: {"SMBIOS": (3, 0), "SMBIOS 3": (3, 0)}}


@dataclass
class Case:
    name: str
    machine: str  # "q35" or "pc"
    ep: int  # smbios-entry-point-type: 32 or 64
    ident: dict  # slot name -> text given to QEMU (all nine slots)
    config: str | None = None  # contents of \dmi.cfg, None: no file
    note: str = ""
    # Started by the UEFI shell from \dmi.efi through startup.nsh with these
    # load options, instead of by the boot manager from EFI/BOOT/BOOTX64.EFI.
    load_options: str | None = None
    # "dir": QEMU's FAT view of a directory; "image": a FAT image written with mtools.
    medium: str = "dir"
    efi_lines: list = field(default_factory=list)  # the image's own lines that must appear
    # metal_guard=KIND in \dmi.cfg: after the report, a read the host's guard must stop.
    guard: str | None = None
    # What the boot must show beyond the presence lines.
    quirk_log: list = field(default_factory=list)
    acpi: dict = field(default_factory=lambda: dict(ACPI_NONE))
    video: int = 0
    date: tuple = (True, 2024, 3, 15)  # exists, year, month, day: ident()'s date


def ident(bios_vendor="Acme Firmware", bios_version="1.0.7", bios_date="03/15/2024",
          sys_vendor="Acme", product_name="Plain Machine", product_version="1.0",
          board_vendor="Acme Boards", board_name="Plain Board", board_version="A1"):
    return dict(bios_vendor=bios_vendor, bios_version=bios_version, bios_date=bios_date,
                sys_vendor=sys_vendor, product_name=product_name, product_version=product_version,
                board_vendor=board_vendor, board_name=board_name, board_version=board_version)


CASES = [
    # Plain machines on both chipsets and both entry-point types; dates in the
    # forms firmware writes (four-digit and two-digit years).
    Case("plain-q35-ep32", "q35", 32, ident()),
    Case("plain-q35-ep64", "q35", 64, ident(bios_date="12/31/99"), date=(True, 1999, 12, 31),
         note="both entry points offered: only the SMBIOS 3 table is walked and handed out"),
    Case("plain-pc-ep32", "pc", 32, ident(bios_date="01/02/05"), date=(True, 2005, 1, 2)),
    Case("plain-pc-ep64", "pc", 64, ident(bios_date="7/4/2021", product_name="Plain, Comma Machine"),
         date=(True, 2021, 7, 4)),
    Case("date-no-slash-q35-ep32", "q35", 32, ident(bios_date="20240315"), date=(True, 0, 0, 0)),
    Case("date-month-year-pc-ep64", "pc", 64, ident(bios_date="11/2019"), date=(True, 2019, 11, 0)),
    # ACPI-off row, with and without acpi_force.
    Case("acpi-off-q35-ep32", "q35", 32,
         ident(sys_vendor="IBM", product_name="ThinkPad", board_vendor="IBM", board_name="2629H1G"),
         quirk_log=["<2>IBM Thinkpad detected: acpi off"], acpi=ACPI_OFF),
    Case("acpi-off-forced-pc-ep64", "pc", 64,
         ident(sys_vendor="IBM", product_name="ThinkPad", board_vendor="IBM", board_name="2629H1G"),
         config="# the user insists on ACPI\nacpi_force=1\n",
         quirk_log=["<2>Warning: DMI blacklist says broken, but acpi forced"], acpi=FORCED),
    Case("acpi-off-unforced-cfg-q35-ep64", "q35", 64,
         ident(sys_vendor="IBM", product_name="ThinkPad", board_vendor="IBM", board_name="2629H1G"),
         config="acpi_force=0\n", quirk_log=["<2>IBM Thinkpad detected: acpi off"], acpi=ACPI_OFF),
    # acpi=ht rows (one testing the product name, one the board name).
    Case("acpi-ht-q35-ep64", "q35", 64,
         ident(sys_vendor="FUJITSU SIEMENS", product_name="PRIMERGY T850", bios_date="06/30/2003"),
         quirk_log=["<2>FSC Primergy T850 detected: force use of acpi=ht"], acpi=ACPI_HT, date=(True, 2003, 6, 30)),
    Case("acpi-ht-board-pc-ep32", "pc", 32,
         ident(board_vendor="ASUSTeK Computer INC.", board_name="P4B266", bios_date="02/14/02"),
         quirk_log=["<2>ASUS P4B266 detected: force use of acpi=ht"], acpi=ACPI_HT, date=(True, 2002, 2, 14)),
    Case("acpi-ht-forced-q35-ep32", "q35", 32,
         ident(sys_vendor="IBM Corp", board_vendor="IBM", product_name="eserver xSeries 440"),
         config="acpi_force=1", quirk_log=["<2>Warning: acpi=force overrules DMI blacklist: acpi=ht"], acpi=FORCED),
    # The Toshiba rows: keyboard warning and the trampoline's video flag.
    Case("toshiba-q35-ep64", "q35", 64,
         ident(sys_vendor="TOSHIBA", product_name="S4030CDT/4.3", bios_date="08/25/98"),
         quirk_log=[KEYBOARD], video=2, date=(True, 1998, 8, 25)),
    Case("toshiba-pc-ep32", "pc", 32,
         ident(sys_vendor="TOSHIBA", product_name="Satellite S4030CDT/4.3 ", bios_date="08/25/1998"),
         quirk_log=[KEYBOARD], video=2, date=(True, 1998, 8, 25)),
    # The Intel row: its chipset test reads 0:31.0 (ICH9 on q35, nothing on pc)
    # and leaves the SMI control register alone.
    Case("intel-q35-ep32", "q35", 32,
         ident(bios_vendor="Intel Corp.", board_vendor="Intel Corporation", board_name="DQ35JO")),
    Case("intel-pc-ep64", "pc", 64,
         ident(bios_vendor="Intel Corp.", board_vendor="Intel Corporation", board_name="DQ35JO")),
    # QEMU's and OVMF's own identity, told explicitly: the host's table
    # recognises the machine, the firmware and the chipset.
    Case("qemu-identity-q35-ep32", "q35", 32,
         ident(bios_vendor="EFI Development Kit II / OVMF", bios_version="0.0.0", bios_date="02/06/2015",
               sys_vendor="QEMU", product_name="Standard PC (Q35 + ICH9, 2009)", product_version="pc-q35-7.2",
               board_vendor="QEMU", board_name="Standard PC (Q35 + ICH9, 2009)", board_version="pc-q35-7.2"),
         date=(True, 2015, 2, 6)),
    Case("qemu-identity-pc-ep64", "pc", 64,
         ident(bios_vendor="EFI Development Kit II / OVMF", bios_version="0.0.0", bios_date="02/06/2015",
               sys_vendor="QEMU", product_name="Standard PC (i440FX + PIIX, 1996)", product_version="pc-i440fx-7.2",
               board_vendor="QEMU", board_name="Standard PC (i440FX + PIIX, 1996)", board_version="pc-i440fx-7.2"),
         date=(True, 2015, 2, 6)),
    # Settings: words the image does not take are named and ignored; load
    # options given by the shell win over \dmi.cfg.
    Case("config-rejected-words-q35-ep64", "q35", 64,
         ident(sys_vendor="FUJITSU SIEMENS", product_name="PRIMERGY T850"),
         config="acpi_force=yes\nverbose=1 # not a setting\n",
         efi_lines=["efi: \\dmi.cfg: acpi_force takes 0 or 1, not 'yes'; ignored",
                    "efi: \\dmi.cfg: unknown setting 'verbose=1'; ignored"],
         quirk_log=["<2>FSC Primergy T850 detected: force use of acpi=ht"], acpi=ACPI_HT),
    Case("fat-image-pc-ep64", "pc", 64,
         ident(board_vendor="IBM", board_name="IBM eServer BladeCenter HS20", bios_date="10/01/2004"),
         config="acpi_force=1\n", medium="image",
         quirk_log=["<2>Warning: acpi=force overrules DMI blacklist: acpi=ht"], acpi=FORCED, date=(True, 2004, 10, 1)),
    Case("load-options-shell-q35-ep32", "q35", 32,
         ident(sys_vendor="IBM", product_name="ThinkPad", board_vendor="IBM", board_name="2629H1G"),
         config="acpi_force=0\n", load_options="acpi_force=1",
         efi_lines=["efi: load options: fs0:\\dmi.efi acpi_force=1"],
         quirk_log=["<2>Warning: DMI blacklist says broken, but acpi forced"], acpi=FORCED),
    # The strict host under OVMF: its page tables replace the firmware's, and
    # its guard stops a read past a mapping, through a replaced one, and
    # through the direct map outside the F segment and the trampoline.
    Case("guard-past-q35-ep64", "q35", 64, ident(), guard="past"),
    Case("guard-replaced-pc-ep32", "pc", 32, ident(), guard="replaced"),
    Case("guard-direct-q35-ep32", "q35", 32, ident(), guard="direct"),
]


def case_by_name(name):
    for c in CASES:
        if c.name == name:
            return c
    raise KeyError(name)


def qemu_value(text):
    # QEMU option values: a comma is written twice.
    return text.replace(",", ",,")


def smbios_args(idn):
    v = {k: qemu_value(x) for k, x in idn.items()}
    return [
        "-smbios", f"type=0,vendor={v['bios_vendor']},version={v['bios_version']},date={v['bios_date']}",
        "-smbios", f"type=1,manufacturer={v['sys_vendor']},product={v['product_name']},"
                   f"version={v['product_version']}",
        "-smbios", f"type=2,manufacturer={v['board_vendor']},product={v['board_name']},"
                   f"version={v['board_version']}",
    ]


def qemu_command(case, medium, vars_copy, serial):
    return [
        QEMU,
        "-machine", f"{case.machine},accel=tcg,smbios-entry-point-type={case.ep}",
        "-m", str(MEMORY_MIB),
        "-display", "none", "-monitor", "none", "-serial", f"file:{serial}",
        "-net", "none", "-no-reboot",
        "-device", f"isa-debug-exit,iobase={EXIT_PORT:#x},iosize=0x04",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
        "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
        "-drive", f"format=raw,file={medium}",
    ] + smbios_args(case.ident)


class Failure(Exception):
    pass


# OVMF's exception handler prints this and then hangs the machine.
CPU_EXCEPTION = "!!!! X64 Exception"


def boot(cmd, serial, err_path):
    """Runs QEMU until it exits, the serial output shows a CPU exception, or
    the timeout; returns (exit status or None, what went wrong)."""
    with open(err_path, "w") as err:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=err, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + BOOT_TIMEOUT
        why = ""
        try:
            while proc.poll() is None:
                if time.monotonic() > deadline:
                    why = f"no power-off within {BOOT_TIMEOUT} s"
                    break
                try:
                    with open(serial, "rb") as f:
                        if CPU_EXCEPTION.encode() in f.read():
                            why = "the firmware reported a CPU exception"
                            break
                except FileNotFoundError:
                    pass
                time.sleep(0.25)
        finally:
            # Never leave the machine running, whatever ended the wait.
            if proc.poll() is None:
                proc.kill()
                proc.wait()
                status = None
            else:
                status = proc.returncode
    with open(err_path) as f:
        text = f.read().strip()
    return status, "; ".join(x for x in (why, text) if x)


def run_case(case, image, dmiscan, keep):
    workdir = tempfile.mkdtemp(prefix=f"efi-{case.name}-")
    try:
        esp = os.path.join(workdir, "esp")
        os.makedirs(esp)
        if case.load_options is None:
            os.makedirs(os.path.join(esp, "EFI", "BOOT"))
            shutil.copyfile(image, os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
        else:
            # No removable-media path: the boot manager falls through to the
            # shell, which runs startup.nsh from the first file system.
            shutil.copyfile(image, os.path.join(esp, "dmi.efi"))
            with open(os.path.join(esp, "startup.nsh"), "w", newline="\r\n") as f:
                f.write(f"fs0:\\dmi.efi {case.load_options}\n")
        config = case.config
        if case.guard:
            config = (config or "") + f"\nmetal_guard={case.guard}  # test-only\n"
        if config is not None:
            with open(os.path.join(esp, "dmi.cfg"), "w") as f:
                f.write(config)
        vars_copy = os.path.join(workdir, "OVMF_VARS_4M.fd")
        shutil.copyfile(OVMF_VARS, vars_copy)
        serial = os.path.join(workdir, "serial.txt")
        medium = f"fat:rw:{esp}" if case.medium == "dir" else fat_image(esp, os.path.join(workdir, "esp.img"))
        cmd = qemu_command(case, medium, vars_copy, serial)
        start = time.monotonic()
        status, qemu_err = boot(cmd, serial, os.path.join(workdir, "qemu.err"))
        took = time.monotonic() - start
        out = ""
        if os.path.exists(serial):
            with open(serial, "rb") as f:
                out = f.read().decode("utf-8", "replace")
        try:
            check(case, status, out, dmiscan, workdir)
        except Failure as e:
            raise Failure(f"{e}\n  command: {' '.join(cmd)}\n  qemu: {qemu_err or '(nothing)'}"
                          f"\n  status: {status}\n--- serial output ---\n{out}\n--- end ---")
        print(f"{case.name}: pass ({took:.1f} s)")
        if keep:
            print(out)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def fat_image(tree, path):
    """A 4 MiB FAT image holding the files under tree, written with mtools."""
    subprocess.run(["mformat", "-C", "-i", path, "-T", "8192", "-h", "2", "-s", "32", "::"], check=True)
    for root, dirs, files in os.walk(tree):
        rel = os.path.relpath(root, tree)
        target = "::" if rel == "." else "::/" + rel.replace(os.sep, "/")
        for d in sorted(dirs):
            subprocess.run(["mmd", "-i", path, f"{target.rstrip('/')}/{d}"], check=True)
        for name in files:
            subprocess.run(["mcopy", "-i", path, os.path.join(root, name), f"{target.rstrip('/')}/{name}"],
                           check=True)
    return path


ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


def serial_lines(out):
    lines = []
    for raw in out.replace("\r", "").split("\n"):
        lines.append(ANSI.sub("", raw))
    return lines


def printed_bytes(ours):
    """The entry points and tables the image printed: (SMBIOS bytes, SMBIOS 3 bytes, {address: table bytes})."""
    eps, tables = {}, {}
    for l in ours:
        m = re.fullmatch(r"efi: (SMBIOS|SMBIOS 3) entry point bytes: ([0-9a-f]*)", l)
        if m:
            eps[m.group(1)] = bytes.fromhex(m.group(2))
        m = re.fullmatch(r"efi: table at (0x[0-9a-f]+) bytes: ([0-9a-f]*)", l)
        if m:
            tables[int(m.group(1), 16)] = bytes.fromhex(m.group(2))
    return eps.get("SMBIOS"), eps.get("SMBIOS 3"), tables


def firmware_problems(ep, smbios, smbios3):
    """Where the entry points differ from what OVMF publishes for this type."""
    got = {}
    if smbios and smbios[:4] == b"_SM_" and len(smbios) >= 8:
        got["SMBIOS"] = (smbios[6], smbios[7])
    if smbios3 and smbios3[:5] == b"_SM3_" and len(smbios3) >= 9:
        got["SMBIOS 3"] = (smbios3[7], smbios3[8])
    if got != VERSIONS[ep]:
        return [f"with smbios-entry-point-type={ep} OVMF publishes the entry points (versions) {VERSIONS[ep]}; "
                f"the image saw {got}"]
    return []


# The image's summary: where the firmware's entry points lie.
SUMMARY = re.compile(r"efi: SMBIOS (?:absent|(0x[0-9a-f]+)), SMBIOS 3 (?:absent|(0x[0-9a-f]+)), acpi_force=[01]$")


def agrees_with_dmiscan(c, doc, ours, acpi_force, dmiscan, work):
    """dmiscan on the entry points and tables the image printed, handed over as EFI does."""
    smbios, smbios3, tables = printed_bytes(ours)
    at = next((m.groups() for m in map(SUMMARY.match, ours) if m), (None, None))
    images, args = [], []
    for kind, b, addr, flag in (("smbios", smbios, at[0], "--efi-smbios"), ("smbios3", smbios3, at[1], "--efi-smbios3")):
        if b is not None and addr:
            path = os.path.join(work, f"{kind}.bin")
            with open(path, "wb") as f:
                f.write(b)
            images.append(f"{path}@{addr}")
            args += [flag, addr]
    for addr, b in tables.items():
        path = os.path.join(work, f"table-{addr:#x}.bin")
        with open(path, "wb") as f:
            f.write(b)
        images.append(f"{path}@{addr:#x}")
    if acpi_force:
        args.append("--acpi-force")
    bootlib.dmiscan_agrees(c, doc, images, args, dmiscan, Path(work), "the bytes the image printed")


def check(case, status, out, dmiscan, work):
    lines = serial_lines(out)
    try:
        first = lines.index("efi: dmi boot image started")
    except ValueError:
        raise Failure("the image never started (no 'efi: dmi boot image started' line)")
    ours = lines[first:]
    docs = [i for i, l in enumerate(ours) if l.startswith(JSON_PREFIX)]
    if len(docs) != 1:
        raise Failure(f"expected exactly one '{JSON_PREFIX}' line after start, found {len(docs)}")
    host_faults = [l for l in ours if l.startswith("metal: ")]
    if host_faults and not case.guard:
        raise Failure("the host reported faults: " + " | ".join(host_faults))
    try:
        doc = json.loads(ours[docs[0]][len(JSON_PREFIX):])
    except json.JSONDecodeError as e:
        raise Failure(f"the JSON line does not parse: {e}")
    log = [l for l in ours[:docs[0]] if re.match(r"^<[0-9]>", l)]

    smbios, smbios3, _ = printed_bytes(ours)
    c = bootlib.Checker()
    c.problems += firmware_problems(case.ep, smbios, smbios3)
    same = c.eq
    want_log = PRESENCE[case.ep] + case.quirk_log
    ident = {k: (bootlib.firmware_bytes(v) if v else None) for k, v in case.ident.items()}  # "" fills no slot
    same("log lines on the serial port", log, want_log)
    same("exit status", status, bootlib.EXIT_PAGE_FAULT if case.guard else bootlib.EXIT_DONE)
    same("JSON source", doc.get("source"), "efi-firmware")
    same("JSON boot", doc.get("boot"), "efi")
    same("JSON log", [l.rstrip("\n") for l in doc.get("log", [])], want_log)
    same("JSON present", doc.get("present"), True)
    same("JSON ident", doc.get("ident"), ident)
    d = doc.get("bios_date") or {}
    same("JSON bios_date", (d.get("exists"), d.get("year"), d.get("month"), d.get("day")), case.date)
    same("JSON acpi", doc.get("acpi"), case.acpi)
    same("JSON io (no QEMU machine has an ICH10)", doc.get("io"), [])
    same("JSON video_flags", doc.get("video_flags"), case.video)
    same("JSON matches (the host's table)", doc.get("matches"), bootlib.host_table_matches(ident))
    same("JSON keys", list(doc), bootlib.REPORT_KEYS)
    tables = doc.get("tables") or []
    same("JSON table kinds", [t.get("kind") for t in tables], ["SMBIOSv3" if case.ep == 64 else "DMI"])
    for t in tables:
        base, length = t.get("base"), t.get("len")
        # OVMF keeps its tables in RAM above 1 MiB, never in the F segment.
        if not isinstance(base, int) or not isinstance(length, int) or \
                not ((1 << 20) <= base and 0 < length <= 0x10000 and base + length <= MEMORY_MIB << 20):
            c.problems.append(f"JSON table {t}: not a table in RAM above 1 MiB")
    if case.guard:
        c.problems += bootlib.guard_problems(case.guard, (tables or [{}])[0].get("base", -1),
                                           (tables or [{}])[0].get("len", -1), host_faults)
    # The firmware's paging as the image found it, before the host's own replaced it.
    if not any(re.fullmatch(r"efi: firmware paging: CR3 0x[0-9a-f]+, 4-level, CR0\.WP [01], EFER\.NXE [01]; "
                            r"its top table (read-only|writable), page 0 \w+, the F segment \w+, "
                            r"the image (writable|read-only)", l) for l in ours):
        c.problems.append("no 'efi: firmware paging: ...' line saying how the firmware left paging")
    for line in case.efi_lines:
        if line not in ours:
            c.problems.append(f"no line {line!r} from the image")
    said = f"acpi_force={case.acpi['force']}"
    if not any(l.startswith("efi: SMBIOS ") and l.endswith(said) for l in ours):
        c.problems.append(f"the image's summary line does not say {said}")
    if dmiscan:
        agrees_with_dmiscan(c, doc, ours, case.acpi["force"], dmiscan, work)
    if c.problems:
        raise Failure("; ".join(c.problems) if len(c.problems) == 1 else
                      "\n  " + "\n  ".join(c.problems))


def tools_missing(image, cases):
    missing = []
    if not shutil.which(QEMU):
        missing.append(QEMU)
    if any(c.medium == "image" for c in cases):
        missing += [t for t in ("mformat", "mmd", "mcopy") if not shutil.which(t)]
    for f in (OVMF_CODE, OVMF_VARS):
        if not os.path.exists(f):
            missing.append(f)
    if not image or not os.path.exists(image):
        missing.append(f"the EFI image {image or ''} (not built: configure found no gnu-efi; "
                       "install it and configure again)")
    return missing


def main():
    # ctest ends a test that overruns with SIGTERM: unwind so QEMU is killed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--list", action="store_true", help="print the case names and exit")
    ap.add_argument("--image", help="the EFI application (BOOTX64.EFI)")
    ap.add_argument("--dmiscan", help="dmiscan binary: its report on the bytes the image printed must equal the boot's")
    ap.add_argument("--keep-output", action="store_true", help="print the serial output of passing cases too")
    ap.add_argument("cases", nargs="*", help="case names (default: all)")
    args = ap.parse_args()
    if args.list:
        for c in CASES:
            print(c.name)
        return 0
    try:
        cases = [case_by_name(n) for n in args.cases] if args.cases else CASES
    except KeyError as e:
        print(f"efi_cases.py: no case named {e.args[0]!r} (see --list)", file=sys.stderr)
        return 2
    missing = tools_missing(args.image, cases)
    if missing:
        print(f"FAIL: missing {', '.join(missing)}; install with: {INSTALL}", file=sys.stderr)
        return 1
    failed = 0
    for c in cases:
        try:
            run_case(c, args.image, args.dmiscan, args.keep_output)
        except Failure as e:
            print(f"{c.name}: FAIL: {e}")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

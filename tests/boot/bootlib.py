"""Boots a boot image under QEMU and checks its serial output.

The expectations come from what QEMU is told (-machine, -smbios) and from
what QEMU and its firmware are known to add by themselves (QemuFacts), never
from the image's own report. The report line is checked key by key against
them, and the log lines of the serial output against the report.
"""

from __future__ import annotations

import dataclasses
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import Optional

import jsonschema

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lib"))
from dmitest import RECORD_KEYS, SLOT_KEYS, record_text  # noqa: E402


REPORT_PREFIX = b"dmi-json: "
# The report line's keys in order: a machine record of dmiscan's --json,
# without the loader's warnings (an image loads nothing).
REPORT_KEYS = [k for k in RECORD_KEYS if k != "warnings"]
# The report line is a machine record of dmiscan's schema.
with open(Path(__file__).resolve().parents[2] / "tools" / "dmiscan" / "dmiscan.schema.json") as _f:
    REPORT_SCHEMA = jsonschema.Draft202012Validator(dict(json.load(_f), oneOf=[{"$ref": "#/$defs/machine_record"}]))

# QEMU's isa-debug-exit: a byte V written to 0xF4 ends QEMU with (V << 1) | 1.
EXIT_DONE = (0x10 << 1) | 1    # report printed, host saw no fault
EXIT_FLAWED = (0x11 << 1) | 1  # report printed, host saw a fault of its own
EXIT_FAULT = (0x12 << 1) | 1   # CPU exception
EXIT_SETUP = (0x13 << 1) | 1   # the image refused its settings
EXIT_CPU = (0x14 << 1) | 1     # the CPU lacks long mode
EXIT_PAGE_FAULT = (0x15 << 1) | 1  # an access outside what the host mapped

# What the built-in rows do, as the cases expect it: the ACPI flags after
# each kind of row, and the keyboard warning (its web address the module's own).
ACPI_NONE = {"force": 0, "disabled": 0, "ht": 0, "noirq": 0}
ACPI_OFF = {"force": 0, "disabled": 1, "ht": 0, "noirq": 1}
ACPI_HT = {"force": 0, "disabled": 1, "ht": 1, "noirq": 1}
FORCED = {"force": 1, "disabled": 0, "ht": 0, "noirq": 0}
KEYBOARD = ("<1>Toshiba with broken keyboard detected. If your keyboard sometimes generates "
            "3 keypresses instead of one, see https://support.dynabook.com/")

INSTALL_HINT = "scripts/deps.sh --all (make test runs it), or apt-get install qemu-system-x86 ovmf seabios"

FSEG = range(0xF0000, 0x100000)

# The bare-metal host's address space (host/metal/metal.h).
DIRECT_MAP = 0xFFFF800000000000
WINDOWS = 0xFFFFFF0000000000
PAGE = 4096
GUARD_KINDS = ("past", "replaced", "direct")


def guard_problems(kind: str, table_base: int, table_len: int, fault_lines: list) -> list:
    """The one fault line the host's guard test ends in (metal_guard=KIND), worked out from the
    table the module mapped last: "past" maps the rest of the table's first page and reads the
    byte after it, "replaced" reads through the module's mapping after that newer one, "direct"
    reads the direct map at the table (or at 1 MiB when the table lies below it)."""
    if len(fault_lines) != 1:
        return [f"guard test {kind}: expected one 'metal:' line, got {fault_lines}"]
    line = fault_lines[0]
    head = r"^metal: page fault at 0x(?P<addr>[0-9a-f]+) \(read, rip 0x[0-9a-f]+\): "
    rest = PAGE - table_base % PAGE
    if kind == "past":
        m = re.match(head + rf"at offset {rest} of mapping #(?P<n>\d+) \(phys {table_base:#x}, {rest} bytes "
                     r"at 0x(?P<at>[0-9a-f]+)\): past the end of the mapped bytes$", line)
        ok = m and int(m["addr"], 16) == int(m["at"], 16) + rest and int(m["addr"], 16) % PAGE == 0 \
            and int(m["at"], 16) >= WINDOWS
    elif kind == "replaced":
        m = re.match(head + rf"at offset 0 of mapping #(?P<n>\d+) \(phys {table_base:#x}, {table_len} bytes "
                     r"at 0x(?P<at>[0-9a-f]+)\): the mapping was replaced by mapping #(?P<by>\d+)$", line)
        ok = m and int(m["addr"], 16) == int(m["at"], 16) and int(m["by"]) == int(m["n"]) + 1 \
            and int(m["at"], 16) >= WINDOWS
    else:
        phys = max(table_base, 0x100000)
        m = re.match(head + rf"direct map of machine address {phys:#x}: not mapped \(the direct map holds "
                     r"only the F segment and the trampoline's copy\)$", line)
        ok = m and int(m["addr"], 16) == DIRECT_MAP + phys
    return [] if ok else [f"guard test {kind}: fault line {line!r} does not name the address and the mapping "
                          f"(table at {table_base:#x}, {table_len} bytes)"]

# PCI 0:31.0 as QEMU builds it: the ICH9 LPC bridge on q35, nothing on pc.
LPC = {"q35": "vendor 0x8086 device 0x2918", "pc": "vendor 0xffff device 0xffff"}

# The bare-metal host's own table (host/metal/metal.cpp, host_table): ident,
# then (slot, substring) criteria that must all hold.
HOST_TABLE = [
    ("QEMU machine", [("sys_vendor", "QEMU")]),
    ("SeaBIOS firmware", [("bios_vendor", "SeaBIOS")]),
    ("EDK II firmware", [("bios_vendor", "EFI Development Kit II")]),
    ("i440FX chipset", [("product_name", "i440FX")]),
    ("Q35 chipset", [("product_name", "Q35")]),
    ("Board with vendor and name", [("board_vendor", ""), ("board_name", "")]),
    ("Any machine", []),
]


def host_table_matches(ident: dict) -> list:
    return [{"table": "host", "row": row, "ident": name} for row, (name, crit) in enumerate(HOST_TABLE, 1)
            if all(ident.get(slot) is not None and sub in ident[slot] for slot, sub in crit)]


def firmware_bytes(text: str) -> str:
    """What a string given to QEMU reads as in the report: its UTF-8 bytes as a record carries bytes."""
    return record_text(text.encode("utf-8"))


class Unusable(Exception):
    """A tool the test needs is missing or broken. Not a skip: every tool
    here can be installed on the machine (make test installs them)."""


def require(tool_ok: bool, what: str):
    if not tool_ok:
        raise Unusable(f"{what}; install with: {INSTALL_HINT}")


@dataclasses.dataclass
class QemuFacts:
    """What QEMU and SeaBIOS put into a machine's tables without being told."""
    qemu: str
    machines: dict          # "pc" -> (description, versioned name)
    seabios_version: str    # SeaBIOS's type 0 version string

    SEABIOS_VENDOR = "SeaBIOS"
    SEABIOS_DATE = "04/01/2014"  # fixed in SeaBIOS's sources, whatever its release
    # Machine types up to pc-i440fx-2.0 hand SeaBIOS only the -smbios fields:
    # SeaBIOS builds an SMBIOS 2.4 table itself, with these for fields not given.
    SEABIOS_BUILT = {"vendor": "Bochs", "version": "Bochs", "date": "01/01/2011"}


def qemu_facts() -> QemuFacts:
    qemu = shutil.which("qemu-system-x86_64")
    require(qemu is not None, "qemu-system-x86_64 not found")
    out = subprocess.run([qemu, "-machine", "help"], capture_output=True, text=True, timeout=30)
    machines = {}
    for line in out.stdout.splitlines():
        m = re.match(r"^(\S+)\s+(.*?)(?: \(alias of (\S+)\))?(?: \((?:default|deprecated)\))*$", line)
        if m and line[:1] != " " and not line.startswith("Supported machines"):
            machines[m.group(1)] = (m.group(2), m.group(3) or m.group(1))
    if "pc" not in machines or "q35" not in machines:
        raise Unusable(f"{qemu} -machine help lists no pc/q35 aliases:\n{out.stdout}{out.stderr}")
    rom = None
    for d in ("/usr/share/seabios", "/usr/share/qemu"):
        p = Path(d) / "bios-256k.bin"
        if p.exists():
            rom = p
            break
    require(rom is not None, "SeaBIOS (bios-256k.bin) not found")
    m = re.search(rb"\x00(\d+\.\d+(?:\.\d+)?-[\w.+~-]+)\x00", rom.read_bytes())
    if not m:
        raise Unusable(f"{rom}: no SeaBIOS version string found in the ROM")
    return QemuFacts(qemu, machines, m.group(1).decode())


@dataclasses.dataclass
class Case:
    """One boot: the machine QEMU is told to build, and what the boot must show."""
    name: str
    machine: str = "pc"                 # "pc" or "q35"
    ep: Optional[int] = None            # smbios-entry-point-type; None: QEMU's default (32)
    type0: dict = dataclasses.field(default_factory=dict)  # vendor, version, date
    type1: dict = dataclasses.field(default_factory=dict)  # manufacturer, product, version
    type2: dict = dataclasses.field(default_factory=dict)  # manufacturer, product, version
    extra_smbios: list = dataclasses.field(default_factory=list)  # further -smbios values, as given
    append: Optional[str] = None        # kernel command line
    # Expectations, from the rules of the built-in table and the date reader.
    quirk_log: list = dataclasses.field(default_factory=list)  # log lines after the presence line
    acpi: dict = dataclasses.field(default_factory=lambda: dict(ACPI_NONE))
    video_flags: int = 0
    date: tuple = (True, 2014, 4, 1)    # exists, year, month, day
    table_where: str = "fseg"           # "fseg" or "high": where SeaBIOS puts the table
    seabios_built: bool = False         # an old machine type: SeaBIOS builds the table (SMBIOS 2.4)
    corpus_item: Optional[str] = None   # a corpus item booted with the same options
    guard: Optional[str] = None         # metal_guard=KIND: after the report, a read the guard must stop
    exit_status: int = EXIT_DONE
    # For failures: regexes matching the serial output's lines, one each, in order (nothing else is printed).
    image_lines: list = dataclasses.field(default_factory=list)

    def smbios_args(self) -> list:
        args = []
        for kind, fields in ((0, self.type0), (1, self.type1), (2, self.type2)):
            if fields:
                value = ",".join(f"{k}={v.replace(',', ',,')}" for k, v in fields.items())
                args += ["-smbios", f"type={kind},{value}"]
        for extra in self.extra_smbios:
            args += ["-smbios", extra]
        return args

    def machine_arg(self) -> str:
        return self.machine + (f",smbios-entry-point-type={self.ep}" if self.ep else "")

    def expected_ident(self, facts: QemuFacts) -> dict:
        desc, versioned = facts.machines[self.machine]
        if self.seabios_built:
            t0 = [self.type0.get(k, facts.SEABIOS_BUILT[k]) for k in ("vendor", "version", "date")]
        elif self.type0:
            # QEMU's own type 0 replaces SeaBIOS's; fields not given have no string.
            t0 = [self.type0.get("vendor"), self.type0.get("version"), self.type0.get("date")]
        else:
            t0 = [facts.SEABIOS_VENDOR, facts.seabios_version, facts.SEABIOS_DATE]
        t1 = [self.type1.get("manufacturer", "QEMU"), self.type1.get("product", desc),
              self.type1.get("version", versioned)]
        if self.type2:
            t2 = [self.type2.get("manufacturer", "QEMU"), self.type2.get("product", desc),
                  self.type2.get("version", versioned)]
        else:
            t2 = [None, None, None]  # QEMU builds no board structure unless told to
        values = t0 + t1 + t2
        return {k: (firmware_bytes(v) if v is not None else None) for k, v in zip(SLOT_KEYS, values)}

    def expected_log(self) -> list:
        # QEMU 7.2's 32-bit entry point is SMBIOS 2.8 with DMI revision 0x28;
        # its 64-bit one is SMBIOS 3.0.
        # SeaBIOS's own table is SMBIOS 2.4.
        if self.seabios_built:
            presence = "<2>DMI 2.4 present."
        else:
            presence = "<2>SMBIOS 3.0 present." if self.ep == 64 else "<2>DMI 2.8 present."
        return [presence] + self.quirk_log


@dataclasses.dataclass
class Boot:
    status: int
    serial: bytes
    stderr: str
    seconds: float
    argv: list


def run_qemu(argv: list, timeout: float) -> Boot:
    start = time.monotonic()
    try:
        p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"QEMU did not power off within {timeout:.0f} s; serial so far:\n"
                             f"{(e.stdout or b'').decode('latin-1')}") from None
    return Boot(p.returncode, p.stdout, p.stderr.decode("latin-1"), time.monotonic() - start, argv)


def legacy_argv(facts: QemuFacts, case: Case, image: Path) -> list:
    argv = [facts.qemu, "-machine", case.machine_arg(), "-accel", "tcg", "-m", "128M", "-smp", "1",
            "-display", "none", "-monitor", "none", "-serial", "stdio", "-parallel", "none",
            "-nic", "none", "-no-reboot", "-no-user-config",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
            "-kernel", str(image)]
    words = ([case.append] if case.append else []) + ([f"metal_guard={case.guard}"] if case.guard else [])
    if words:
        argv += ["-append", " ".join(words)]
    return argv + case.smbios_args()


@dataclasses.dataclass
class Serial:
    lines: list            # every line, bytes, without the newline
    log: list              # printk lines ("<N>..."), decoded as Latin-1
    image: list            # the image's and host's own lines
    report: Optional[dict]


LOG_LINE = re.compile(rb"^<[0-7]>")


def parse_serial(raw: bytes) -> Serial:
    lines = raw.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    log, image, reports = [], [], []
    for line in lines:
        if line.startswith(REPORT_PREFIX):
            reports.append(line[len(REPORT_PREFIX):])
        elif LOG_LINE.match(line):
            log.append(line.decode("latin-1"))
        else:
            image.append(line.decode("latin-1"))
    if len(reports) > 1:
        raise AssertionError(f"{len(reports)} report lines; one expected")
    report = None
    if reports:
        try:
            report = json.loads(reports[0].decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            raise AssertionError(f"report line is not JSON in UTF-8 ({e}): {reports[0]!r}") from None
    return Serial(lines, log, image, report)


class Checker:
    """Collects every mismatch of one boot, so one run shows them all."""

    def __init__(self):
        self.problems = []

    def eq(self, what, got, want):
        if got != want:
            self.problems.append(f"{what}: got {got!r}, expected {want!r}")

    def true(self, what, ok, detail=""):
        if not ok:
            self.problems.append(f"{what}{': ' + detail if detail else ''}")


def check_report_shape(c: Checker, report: dict):
    c.eq("report keys", list(report.keys()), REPORT_KEYS)
    # The same record as dmiscan --json writes: its schema takes it.
    errors = sorted(REPORT_SCHEMA.iter_errors(report), key=lambda e: list(map(str, e.path)))
    c.eq("report against dmiscan.schema.json", [f"{list(e.absolute_path)}: {e.message[:200]}" for e in errors], [])


def check_legacy(case: Case, facts: QemuFacts, boot: Boot, corpus: Optional[Path],
                 dmiscan: Optional[Path] = None, work: Optional[Path] = None) -> list:
    c = Checker()
    serial = parse_serial(boot.serial)
    c.eq("exit status", boot.status, EXIT_PAGE_FAULT if case.guard else case.exit_status)
    if case.exit_status != EXIT_DONE:
        c.eq("report line", serial.report, None)
        lines = [line.decode("latin-1") for line in serial.lines]
        c.true(f"serial lines matching {case.image_lines}",
               len(lines) == len(case.image_lines) and
               all(re.search(p, line) for p, line in zip(case.image_lines, lines)), f"lines: {lines}")
        return c.problems
    if serial.report is None:
        c.true("a 'dmi-json: ' report line", False, f"serial output:\n{boot.serial.decode('latin-1')}")
        return c.problems
    r = serial.report
    check_report_shape(c, r)
    lpc = LPC["q35" if "q35" in case.machine else "pc"]
    c.true(f"the image's line 'legacy: 0:31.0 {lpc}'", f"legacy: 0:31.0 {lpc}" in serial.image,
           f"lines: {serial.image}")
    host_faults = [line for line in serial.image if line.startswith("metal:")]
    if case.guard:
        tables = r.get("tables") or [{}]
        c.problems += guard_problems(case.guard, tables[0].get("base", -1), tables[0].get("len", -1), host_faults)
        c.true("the guard's line is the last", serial.lines[-1:] == [host_faults[-1:][0].encode("latin-1")]
               if host_faults else False)
    else:
        c.eq("host fault lines", host_faults, [])

    want_log = case.expected_log()
    c.eq("log lines on the serial port", serial.log, want_log)
    c.eq("report log", r.get("log"), want_log)
    c.eq("source", r.get("source"), "qemu-legacy")
    c.eq("boot", r.get("boot"), "legacy")
    c.eq("present", r.get("present"), True)

    ident = case.expected_ident(facts)
    c.eq("ident", r.get("ident"), ident)
    exists, year, month, day = case.date
    c.eq("bios_date", r.get("bios_date"), {"exists": exists, "year": year, "month": month, "day": day})
    c.eq("acpi", r.get("acpi"), case.acpi)
    c.eq("io (no chipset here is an ICH10)", r.get("io"), [])
    c.eq("video_flags", r.get("video_flags"), case.video_flags)
    c.eq("matches", r.get("matches"), host_table_matches(ident))

    tables = r.get("tables") or []
    kind = "SMBIOSv3" if case.ep == 64 else "DMI"
    c.eq("table kinds", [t.get("kind") for t in tables], [kind])
    if tables:
        t = tables[0]
        base, length = t.get("base", -1), t.get("len", -1)
        if case.table_where == "fseg":
            c.true("table in the F segment", base in FSEG and base + length <= FSEG.stop, f"{t}")
        else:
            c.true("table in RAM above 1 MiB, below 128 MiB",
                   0x100000 <= base and base + length <= 128 << 20, f"{t}")
        c.true("table length", 4 <= length < 0x10000, f"{t}")
    if case.corpus_item:
        check_against_corpus(c, case, r, corpus, dmiscan, work)
    return c.problems


def host_table_match_file() -> str:
    """HOST_TABLE in dmiscan's --match format."""
    lines = []
    for name, crit in HOST_TABLE:
        lines.append(" ".join([json.dumps(name)] + [f"{slot}={json.dumps(sub)}" for slot, sub in crit]))
    return "\n".join(lines) + "\n"


def dmiscan_agrees(c: Checker, r: dict, images: list, args: list, dmiscan: Path, work: Path, what: str):
    """dmiscan boots the simulated machine on the bytes a real boot saw (memory images FILE@ADDR
    and its other arguments, args); with the host's table as --match, its report must equal the
    real boot's but for the source and the loader's warnings (an image loads nothing)."""
    match = work / "host-table.match"
    match.write_text(host_table_match_file())
    argv = [str(dmiscan), "--json", "--match", str(match), *args]
    for image in images:
        argv += ["--memory", image]
    p = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if p.returncode != 0 or not p.stdout.strip():
        c.true(f"dmiscan on {what}", False, f"{' '.join(argv)} exited {p.returncode}: {p.stderr}")
        return
    doc = json.loads(p.stdout.splitlines()[0])
    for key in REPORT_KEYS:
        if key not in ("source", "matches"):
            c.eq(f"{key}: real boot against dmiscan on {what}", r.get(key), doc.get(key))
    # The same rows of the same table, which the image calls "host" and dmiscan by its file.
    c.eq(f"matches: real boot against dmiscan on {what}", r.get("matches"),
         [dict(m, table="host") for m in doc.get("matches", [])])


def check_against_dmiscan(c: Checker, case: Case, r: dict, item_dir: Path, dmiscan: Path, work: Path):
    """dmiscan on the bytes the corpus captured from the same QEMU options."""
    images = [f"{item_dir / 'fseg.bin'}@0xf0000"]
    for t in sorted(item_dir.glob("table@0x*.bin")):
        images.append(f"{t}@{t.name[len('table@'):-len('.bin')]}")
    args = ["--acpi-force"] if case.append and "acpi_force=1" in case.append.split() else []
    dmiscan_agrees(c, r, images, args, dmiscan, work, item_dir.name)


def check_against_corpus(c: Checker, case: Case, r: dict, corpus: Optional[Path],
                         dmiscan: Optional[Path] = None, work: Optional[Path] = None):
    """The corpus item was captured from a boot with the same options: its table must be the one walked."""
    if corpus is None or not (corpus / case.corpus_item / "expected.json").exists():
        print(f"note: corpus item {case.corpus_item} not found; table location not compared")
        return
    if dmiscan is not None and work is not None:
        check_against_dmiscan(c, case, r, corpus / case.corpus_item, dmiscan, work)
    item = json.loads((corpus / case.corpus_item / "expected.json").read_text())
    c.eq(f"ident against corpus {case.corpus_item}", r.get("ident"), item["ident"])
    eps = item["entry_points"]
    want = [{"kind": "SMBIOSv3" if ep["kind"] == "SMBIOS3" else "DMI",
             "base": int(ep["table_addr"], 16), "len": ep["table_len"]} for ep in eps]
    c.eq(f"tables against corpus {case.corpus_item}", r.get("tables"), want)

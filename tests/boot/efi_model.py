"""What an EFI boot of the image must print, worked out from the module's rules.

Given the nine identity strings QEMU was told, the entry-point bytes the
firmware handed over and the acpi_force setting, expect() gives the log lines, identity, BIOS date, the
tables handed out, the ACPI flags and the video word; compare_doc() checks
the image's JSON line against them.
"""

import bootlib

# OVMF (edk2 2022.11) on QEMU 7.2: with smbios-entry-point-type=32 it
# publishes one SMBIOS 2.x entry point whose version is QEMU's, 2.8, with an
# embedded _DMI_ record of revision 0x28; with =64 it adds an SMBIOS 3 entry
# point of version 3.0 (the 2.x one then says 3.0 too). The expectations are
# worked out from the entry-point bytes the image prints; these versions only
# check that the firmware is the one this test knows.
SMBIOS2_VERSION = (2, 8)
SMBIOS3_VERSION = (3, 0)

# The exit status of a clean boot and the nine slots are those of both
# images (bootlib); so is the bare-metal host's own table, which
# bootlib.host_table_matches matches.
EXIT_STATUS_DONE = bootlib.EXIT_DONE
SLOTS = bootlib.SLOT_KEYS

# The keyboard warning's web address is the module's own choice.
TOSHIBA_WARNING = ("<1>Toshiba with broken keyboard detected. If your keyboard sometimes "
                   "generates 3 keypresses instead of one, see https://support.dynabook.com/")

# The built-in quirk table, in order: ident, action, criteria (slot, text).
ROWS = [
    ("Toshiba Satellite 4030cdt", "toshiba_keyboard", [("product_name", "S4030CDT/4.3")]),
    ("Toshiba Satellite 4030cdt", "video_reset", [("product_name", "S4030CDT/4.3")]),
    ("Intel board & BIOS", "ich10", [("board_vendor", "Intel Corp"), ("bios_vendor", "Intel Corp")]),
    ("IBM Thinkpad", "acpi_off", [("board_vendor", "IBM"), ("board_name", "2629H1G")]),
    ("FSC Primergy T850", "acpi_ht", [("sys_vendor", "FUJITSU SIEMENS"), ("product_name", "PRIMERGY T850")]),
    ("DELL GX240", "acpi_ht", [("board_vendor", "Dell Computer Corporation"), ("board_name", "OptiPlex GX240")]),
    ("HP VISUALIZE NT Workstation", "acpi_ht",
     [("board_vendor", "Hewlett-Packard"), ("product_name", "HP VISUALIZE NT Workstation")]),
    ("Compaq Workstation W8000", "acpi_ht", [("sys_vendor", "Compaq"), ("product_name", "Workstation W8000")]),
    ("ASUS P4B266", "acpi_ht", [("board_vendor", "ASUSTeK Computer INC."), ("board_name", "P4B266")]),
    ("ASUS P2B-DS", "acpi_ht", [("board_vendor", "ASUSTeK Computer INC."), ("board_name", "P2B-DS")]),
    ("ASUS CUR-DLS", "acpi_ht", [("board_vendor", "ASUSTeK Computer INC."), ("board_name", "CUR-DLS")]),
    ("ABIT i440BX-W83977", "acpi_ht",
     [("board_vendor", "ABIT <http://www.abit.com.tw>"), ("board_name", "i440BX-W83977 (BP6)")]),
    ("IBM Bladecenter", "acpi_ht", [("board_vendor", "IBM"), ("board_name", "IBM eServer BladeCenter HS20")]),
    ("IBM eServer xSeries 360", "acpi_ht", [("board_vendor", "IBM"), ("board_name", "eServer xSeries 360")]),
    ("IBM eserver xSeries 330", "acpi_ht", [("board_vendor", "IBM"), ("board_name", "eserver xSeries 330")]),
    ("IBM eserver xSeries 440", "acpi_ht", [("board_vendor", "IBM"), ("product_name", "eserver xSeries 440")]),
]

# Vendor and device of 0:31.0 as QEMU's machines present them.
LPC = {"q35": (0x8086, 0x2918), "pc": None}
ICH10_DEVICES = {0x3A14, 0x3A16, 0x3A18, 0x3A1A}


def settings_acpi_force(config, load_options):
    """acpi_force as \\dmi.cfg and then the load options set it: the last
    acpi_force=0 or acpi_force=1 word wins; other words change nothing."""
    force = False
    words = []
    for line in (config or "").splitlines():
        words += line.split("#", 1)[0].split()
    words += (load_options or "").split()
    for word in words:
        if word == "acpi_force=1":
            force = True
        elif word == "acpi_force=0":
            force = False
    return force


def _strtoul(s, i):
    j = i
    while j < len(s) and s[j].isdigit():
        j += 1
    v = int(s[i:j]) if j > i else 0
    v &= 0xFFFFFFFF  # the low 32 bits, read as a signed int
    if v >= 1 << 31:
        v -= 1 << 32
    return v, j


def bios_date(s):
    """(exists, year, month, day) as the date query reads a slot's text."""
    if s is None:
        return False, 0, 0, 0
    slash = s.rfind("/")
    if slash < 0:
        return True, 0, 0, 0
    y_at = slash + 1
    v, end = _strtoul(s, y_at)
    year = 0
    if end != y_at and v < 100:
        year = v + 1900
        if year <= 1995:
            year = v + 2000
    elif end != y_at and 100 <= v <= 9999:
        year = v
    v, end = _strtoul(s, 0)
    if end == 0 or end >= len(s) or s[end] != "/" or v == 0 or v > 12:
        return True, year, 0, 0
    month = v
    day_at = end + 1
    if day_at == y_at:
        return True, year, month, 0
    v, end = _strtoul(s, day_at)
    if end == day_at or end >= len(s) or s[end] != "/" or v > 31:
        return True, year, month, 0
    return True, year, month, v


def _u(b, at, n):
    return int.from_bytes(b[at:at + n], "little")


def decode_smbios(b):
    """The SMBIOS 2.x entry point's fields, or None when it is not valid."""
    if b is None or len(b) < 31 or b[:4] != b"_SM_" or b[5] < 31 or b[5] > len(b) or sum(b[:b[5]]) % 256:
        return None
    dmi = b[16:31]
    if dmi[:5] != b"_DMI_" or sum(dmi) % 256:
        return None
    return dict(major=b[6], minor=b[7], size=_u(dmi, 6, 2), address=_u(dmi, 8, 4), revision=dmi[14])


def decode_smbios3(b):
    """The SMBIOS 3 entry point's fields, or None when it is not valid."""
    if b is None or len(b) < 24 or b[:5] != b"_SM3_" or b[6] < 24 or b[6] > len(b) or sum(b[:b[6]]) % 256:
        return None
    return dict(major=b[7], minor=b[8], max_size=_u(b, 12, 4), address=_u(b, 16, 8))


def firmware_problems(ep, smbios, smbios3):
    """Where the entry points differ from what OVMF publishes for this type."""
    problems = []
    s2, s3 = decode_smbios(smbios), decode_smbios3(smbios3)
    if not s2:
        problems.append("OVMF always publishes a sound SMBIOS 2.x entry point; the image saw none")
    elif ep == 32 and (s2["major"], s2["minor"]) != SMBIOS2_VERSION:
        problems.append(f"SMBIOS 2.x entry point says {s2['major']}.{s2['minor']}, OVMF writes "
                        f"{SMBIOS2_VERSION[0]}.{SMBIOS2_VERSION[1]}")
    if ep == 64 and (not s3 or (s3["major"], s3["minor"]) != SMBIOS3_VERSION):
        problems.append("with smbios-entry-point-type=64 OVMF publishes a sound SMBIOS 3.0 entry point; "
                        "the image saw none")
    if ep == 32 and smbios3 is not None:
        problems.append("with smbios-entry-point-type=32 OVMF publishes no SMBIOS 3 entry point")
    return problems


def expect(idn, smbios, smbios3, machine, acpi_force):
    """The boot's outcome on an EFI machine given the identity strings QEMU
    was told and the entry-point bytes the firmware handed over (None: absent)."""
    slots = {k: (idn.get(k) or None) for k in SLOTS}  # an empty string fills no slot
    s2, s3 = decode_smbios(smbios), decode_smbios3(smbios3)
    # The scan: a sound SMBIOS 3 entry point first, the 2.x one only without it
    # (OVMF's tables lie in RAM, so every mapping is granted).
    if s3:
        log = ["<2>SMBIOS %d.%d present." % (s3["major"], s3["minor"])]
    elif s2:
        log = ["<2>SMBIOS %d.%d present." % (s2["major"], s2["minor"])]
        if s2["revision"]:
            log.append("<2>DMI %d.%d present." % (s2["revision"] >> 4, s2["revision"] & 15))
    else:
        log = ["<2>DMI not present."]
        slots = {k: None for k in SLOTS}
    # The location service records one kind per call: the SMBIOS 3 table when
    # that entry point is sound, otherwise the DMI table; an empty one is not handed out.
    if s3:
        tables = [("SMBIOSv3", s3["address"], s3["max_size"])] if s3["max_size"] else []
    elif s2:
        tables = [("DMI", s2["address"], s2["size"])] if s2["size"] else []
    else:
        tables = []
    if not s2 and not s3:
        return {"log": log, "present": False, "ident": slots, "date": (False, 0, 0, 0), "tables": tables,
                "flags": {"force": int(bool(acpi_force)), "disabled": 0, "ht": 0, "noirq": 0},
                "video": 0, "io": [], "matched": [], "host_matches": []}
    flags = {"force": int(bool(acpi_force)), "disabled": 0, "ht": 0, "noirq": 0}
    video = 0
    io = []  # port reads and writes of the SMI control register
    matched = []
    for name, action, crit in ROWS:
        if not all(slots[s] is not None and text in slots[s] for s, text in crit):
            continue
        matched.append(name)
        if action == "toshiba_keyboard":
            log.append(TOSHIBA_WARNING)
        elif action == "video_reset":
            video |= 2
        elif action == "acpi_off":
            if acpi_force:
                log.append("<2>Warning: DMI blacklist says broken, but acpi forced")
            else:
                log.append(f"<2>{name} detected: acpi off")
                flags.update(disabled=1, ht=0, noirq=1)
        elif action == "acpi_ht":
            if acpi_force:
                log.append("<2>Warning: acpi=force overrules DMI blacklist: acpi=ht")
            else:
                log.append(f"<2>{name} detected: force use of acpi=ht")
                flags.update(disabled=1, ht=1, noirq=1)
        elif action == "ich10":
            # Only an ICH10 bridge at 0:31.0 leads to the SMI control port.
            lpc = LPC[machine]
            if lpc and lpc[0] == 0x8086 and lpc[1] in ICH10_DEVICES:
                raise NotImplementedError("no QEMU machine presents an ICH10 bridge")
    host_matches = bootlib.host_table_matches(slots)
    return {"log": log, "present": True, "ident": slots, "date": bios_date(slots["bios_date"]), "tables": tables,
            "flags": flags, "video": video, "io": io, "matched": matched,
            "host_matches": host_matches}


def compare_doc(doc, want, memory_bytes):
    """Problems found in the JSON document, as sentences; empty when it agrees."""
    problems = []

    def same(what, got, exp):
        if got != exp:
            problems.append(f"JSON {what}: got {got!r}, expected {exp!r}")

    same("source", doc.get("source"), "efi-firmware")
    same("boot", doc.get("boot"), "efi")
    same("log", [l.rstrip("\n") for l in doc.get("log", [])], want["log"])
    same("present", doc.get("present"), want["present"])
    same("ident", doc.get("ident"), want["ident"])
    d = doc.get("bios_date") or {}
    same("bios_date", (d.get("exists"), d.get("year"), d.get("month"), d.get("day")), want["date"])
    tables = doc.get("tables") or []
    same("tables (kind, base, length, in order)", [(t.get("kind"), t.get("base"), t.get("len")) for t in tables],
         want["tables"])
    for t in tables:
        base, length = t.get("base"), t.get("len")
        # OVMF keeps its tables in RAM above 1 MiB, never in the F segment.
        if not isinstance(base, int) or not (1 << 20) <= base < memory_bytes:
            problems.append(f"JSON table {t.get('kind')}: base {base!r} is not in RAM above 1 MiB")
        if not isinstance(length, int) or not 0 < length <= 0x10000 or \
                (isinstance(base, int) and base + length > memory_bytes):
            problems.append(f"JSON table {t.get('kind')}: length {length!r} does not fit a table in RAM")
    same("acpi", doc.get("acpi"), want["flags"])
    same("io", doc.get("io"), want["io"])
    same("video_flags", doc.get("video_flags"), want["video"])
    same("matches (the host's table)", doc.get("matches"), want["host_matches"])
    same("schema and record", (doc.get("schema"), doc.get("record")), (bootlib.REPORT_SCHEMA.schema["$defs"]["schema"]["const"], "machine"))
    extra = set(doc) - {"schema", "record", "source", "boot", "log", "present", "ident", "bios_date", "tables", "acpi", "io",
                        "video_flags", "matches"}
    if extra:
        problems.append(f"JSON has keys nobody expects: {sorted(extra)}")
    return problems

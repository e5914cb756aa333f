"""What the Python tests share: builders of firmware bytes (checksums by
construction), the identity slots' keys, the corpus, and dmiscan run as a
user runs it. A test finds this module through
sys.path.insert(0, <this directory>)."""
import json
import os
import subprocess
import tempfile
import unittest

DMISCAN = os.environ.get("DMISCAN", "build/tools/dmiscan")
FIRMWARE = os.environ.get("DMI_FIRMWARE_DIR", "../shared/firmware")

# The nine identity slots in dmi_field order: JSON keys and --match names.
SLOT_KEYS = ["bios_vendor", "bios_version", "bios_date", "sys_vendor", "product_name",
             "product_version", "board_vendor", "board_name", "board_version"]
# The keys of a machine record of --json, in order.
RECORD_KEYS = ["schema", "record", "source", "boot", "log", "present", "ident", "bios_date", "tables", "acpi", "io",
               "video_flags", "matches", "warnings"]
# The scan's --json adds the inventory's keys (the boot images' records have none).
SCAN_KEYS = RECORD_KEYS + ["smbios_version", "machine_key", "inventory"]


# --- strings in JSON records ---------------------------------------------------------

def record_text(b):
    """Bytes as a record carries them (schema 2): UTF-8 text as it is, every
    other byte (and each byte of U+F780..U+F7FF) as U+F700 plus the byte."""
    out, i = [], 0
    while i < len(b):
        for n in (1, 2, 3, 4):
            try:
                c = b[i:i + n].decode("utf-8")
            except UnicodeDecodeError:
                continue
            if len(c) == 1 and not 0xF780 <= ord(c) <= 0xF7FF:
                out.append(c)
                i += n
                break
        else:
            out.append(chr(0xF700 + b[i]))
            i += 1
    return "".join(out)


def record_bytes(s):
    """A record's string back to its bytes."""
    return b"".join(bytes([ord(c) - 0xF700]) if 0xF780 <= ord(c) <= 0xF7FF else c.encode() for c in s)


# --- byte builders ---------------------------------------------------------------

def checksum_fix(b, start, length, at):
    b[at] = 0
    b[at] = (-sum(b[start:start + length])) & 0xFF


def structure(type_, handle, formatted, strings=()):
    """formatted: the bytes of the formatted area after the 4-byte header."""
    body = bytes([type_, 4 + len(formatted)]) + handle.to_bytes(2, "little") + bytes(formatted)
    tail = b"".join(s + b"\0" for s in strings) if strings else b"\0"
    return body + tail + b"\0"


def ident_structure(type_, flen, offsets, strings):
    """A structure of length flen whose string numbers at `offsets` name the
    non-empty ones of `strings` (an empty one is left unset)."""
    fields = bytearray(flen - 4)
    kept = []
    for off, s in zip(offsets, strings):
        if s:
            kept.append(s)
            fields[off - 4] = len(kept)
    return structure(type_, type_, fields, kept)


def table(bios=(b"", b"", b""), system=(b"", b"", b""), board=None):
    """BIOS and system structures (vendor, version, date; vendor, product,
    version), a board structure when given, then the end of table."""
    t = ident_structure(0, 0x18, (4, 5, 8), bios)
    t += ident_structure(1, 0x1B, (4, 5, 6), system)
    if board:
        t += ident_structure(2, 0x0F, (4, 5, 6), board)
    return t + structure(127, 0x7F00, b"")


def sm3_ep(table_len, address=0x20, length=24, max_size=None, minor=0):
    b = bytearray(max(length, 24))
    b[0:5] = b"_SM3_"
    b[6] = length
    b[7], b[8], b[10] = 3, minor, 1
    b[12:16] = (table_len if max_size is None else max_size).to_bytes(4, "little")
    b[16:24] = address.to_bytes(8, "little")
    checksum_fix(b, 0, length, 5)
    return bytes(b)


def dmi_ep(table_len, count, address=0x20, revision=0x27):
    b = bytearray(15)
    b[0:5] = b"_DMI_"
    b[6:8] = table_len.to_bytes(2, "little")
    b[8:12] = address.to_bytes(4, "little")
    b[12:14] = count.to_bytes(2, "little")
    b[14] = revision
    checksum_fix(b, 0, 15, 5)
    return bytes(b)


def smbios2_ep(table_len, count, major=2, minor=8, address=0x20):
    """An _SM_ record of version major.minor with its embedded _DMI_ record."""
    b = bytearray(16)
    b[0:4] = b"_SM_"
    b[5], b[6], b[7] = 0x1F, major, minor
    b[8:10] = (0x100).to_bytes(2, "little")
    b += dmi_ep(table_len, count, address, revision=(major << 4 | minor) & 0xFF)
    checksum_fix(b, 0, 0x1F, 4)
    return bytes(b)


def dump_of(ep, tbl):
    """dmidecode --dump-bin layout: entry point at 0, table at 0x20."""
    return ep.ljust(0x20, b"\0") + tbl


def machine(product=b"P"):
    """The dump of a small machine told apart by its product name (BIOS "V" "1.0" "01/02/2003", system "S")."""
    tbl = table((b"V", b"1.0", b"01/02/2003"), (b"S", product, b""))
    return dump_of(sm3_ep(len(tbl)), tbl)


# --- files -------------------------------------------------------------------------

def slurp(path, mode="rb", **kw):
    with open(path, mode, **kw) as f:
        return f.read()


def write_file(path, data):
    """Writes str or bytes to path, replacing what was there."""
    with open(path, "w" if isinstance(data, str) else "wb") as f:
        f.write(data)


# --- the corpus --------------------------------------------------------------------

def have_firmware():
    return os.path.isdir(FIRMWARE)


def expected(item):
    with open(os.path.join(FIRMWARE, item, "expected.json")) as f:
        return json.load(f)


def items():
    return sorted(d for d in os.listdir(FIRMWARE) if os.path.isfile(os.path.join(FIRMWARE, d, "expected.json")))


# --- running the tool ----------------------------------------------------------------

def run(*args, timeout=60):
    p = subprocess.run([DMISCAN, *args], capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def run_json(*args):
    rc, out, err = run("--json", *args)
    docs = [json.loads(line) for line in out.decode().splitlines()]
    return rc, docs, err


class Tmp(unittest.TestCase):
    """A test case with a temporary directory of its own."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

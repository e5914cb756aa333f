#!/usr/bin/env python3
"""The inventory keywords of -s against dmidecode, the second opinion: the
corpus dumps and the text reports dmidecode makes from them at test time,
and machines built here to reach every coded value. Run by CTest with
DMISCAN, DMI_FIRMWARE_DIR and DMI_TEXT_REPORTS_DIR set."""
import concurrent.futures
import csv
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from dmitest import DMISCAN, FIRMWARE, Tmp, dump_of, items, smbios2_ep, structure  # noqa: E402

REPORTS = os.environ.get("DMI_TEXT_REPORTS_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "text-reports"))
HAVE_DMIDECODE = shutil.which("dmidecode") is not None

def dmidecode(*args):
    return subprocess.run(["dmidecode", *args], capture_output=True, check=False).stdout


def keywords():
    """The keywords as dmidecode itself lists them."""
    err = subprocess.run(["dmidecode", "-s"], capture_output=True, text=True).stderr
    return [line.strip() for line in err.splitlines() if line.startswith("  ")]


def dmiscan_s(keyword, sources):
    """dmiscan -s KEYWORD on each source alone (dmidecode's bare lines), as {source: stdout}."""
    def one(src):
        return subprocess.run([DMISCAN, "-s", keyword, "--", src], capture_output=True, timeout=120).stdout
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        return dict(zip(sources, pool.map(one, sources)))


# --- machines built here ---------------------------------------------------------

def smbios2_dump(tbl, count, major=2, minor=8):
    return dump_of(smbios2_ep(len(tbl), count, major, minor), tbl)


def processor(family, manufacturer=b"Foo", family2=0, length=0x2A):
    f = bytearray(length - 4)
    f[0x06 - 4], f[0x07 - 4] = family, 1
    if length >= 0x2A:
        f[0x28 - 4:0x2A - 4] = struct.pack("<H", family2)
    return structure(4, 0x400, f, [manufacturer])


class Corpus(Tmp):
    """Every keyword over every corpus dump and the reports made from it."""

    def test_every_keyword_as_dmidecode_prints_it(self):
        if not os.path.isdir(FIRMWARE):
            self.skipTest(f"firmware corpus not found at {FIRMWARE}")
        if not HAVE_DMIDECODE:
            self.skipTest("dmidecode not installed")
        forms = {}  # source path -> (dump, form)
        for item in items():
            for name in ("dump.bin", "dump-smbios2.bin"):
                dump = os.path.join(FIRMWARE, item, name)
                if not os.path.exists(dump):
                    continue
                forms[dump] = (dump, "dump")
                for flags, form in (([], "text"), (["-u"], "text -u")):
                    report = self.write(f"{item}-{name}-{form.replace(' ', '')}.txt",
                                        dmidecode(*flags, "--from-dump", dump))
                    forms[report] = (dump, form)
        agree, differ = 0, []
        for kw in keywords():
            want = {d: dmidecode("--from-dump", d, "-s", kw) for d in {d for d, _ in forms.values()}}
            for src, got in dmiscan_s(kw, list(forms)).items():
                dump, form = forms[src]
                if got == want[dump]:
                    agree += 1
                else:
                    differ.append(f"{kw} {dump} ({form}): dmidecode {want[dump]!r}, dmiscan {got!r}")
        print(f"agreement: {agree} (keyword, source) cases", file=sys.stderr)
        self.assertEqual(differ, [])


# What a full report prints for each keyword: the structure type and the line's label.
REPORT_LINES = {
    "bios-vendor": (0, "Vendor"), "bios-version": (0, "Version"), "bios-release-date": (0, "Release Date"),
    "bios-revision": (0, "BIOS Revision"), "firmware-revision": (0, "Firmware Revision"),
    "system-manufacturer": (1, "Manufacturer"), "system-product-name": (1, "Product Name"),
    "system-version": (1, "Version"), "system-serial-number": (1, "Serial Number"), "system-uuid": (1, "UUID"),
    "system-sku-number": (1, "SKU Number"), "system-family": (1, "Family"),
    "baseboard-manufacturer": (2, "Manufacturer"), "baseboard-product-name": (2, "Product Name"),
    "baseboard-version": (2, "Version"), "baseboard-serial-number": (2, "Serial Number"),
    "baseboard-asset-tag": (2, "Asset Tag"), "chassis-manufacturer": (3, "Manufacturer"), "chassis-type": (3, "Type"),
    "chassis-version": (3, "Version"), "chassis-serial-number": (3, "Serial Number"),
    "chassis-asset-tag": (3, "Asset Tag"), "processor-family": (4, "Family"),
    "processor-manufacturer": (4, "Manufacturer"), "processor-version": (4, "Version"),
    "processor-frequency": (4, "Current Speed"),
}


def printed_values(report, stype, label):
    """Each structure of the type's line with that label, in the report's order."""
    out, current = [], None
    for line in report.split(b"\n"):
        if line.startswith(b"Handle 0x"):
            current = int(line.split(b"DMI type ")[1].split(b",")[0]) if b"DMI type " in line else None
        elif current == stype and line.startswith(b"\t" + label.encode() + b": "):
            out.append(line[len(label) + 3:].rstrip(b"\r") + b"\n")
    return out


# Reports whose text lost a line's value or label, and what -s gives instead.
REPORT_EDITS = {
    # The database's anonymiser replaced every UUID with "--": no bytes to carry,
    # the rebuilt UUID is zeros, which dmidecode prints as "Not Settable".
    ("system-uuid", "*"): (b"--\n", b"Not Settable\n"),
    # The anonymiser ate the "Asset Tag: " label with the serial number; the string is at its number.
    ("chassis-asset-tag", "sony-vgn-sz61wn-c-25544a.txt"): (b"", b"Not Specified\n"),
}


class Reports(unittest.TestCase):
    """The real reports of the shared corpus: every value a report prints is what -s gives."""

    def test_every_printed_value(self):
        if not os.path.isdir(REPORTS):
            self.skipTest(f"text reports not found at {REPORTS}")
        reports = sorted(os.path.join(REPORTS, n) for n in os.listdir(REPORTS) if n.endswith(".txt"))
        texts = {}
        for r in reports:
            with open(r, "rb") as f:
                texts[r] = f.read()
        agree, edited, differ = 0, 0, []
        for kw, (stype, label) in REPORT_LINES.items():
            for r, got in dmiscan_s(kw, reports).items():
                want = b"".join(printed_values(texts[r], stype, label))
                if kw == "system-uuid":
                    got, want = got.lower(), want.lower()  # dmidecode before 3.3 printed it in capitals
                edit = REPORT_EDITS.get((kw, os.path.basename(r)), REPORT_EDITS.get((kw, "*")))
                if edit and want == edit[0]:
                    want = edit[1].lower() if kw == "system-uuid" else edit[1]
                    edited += got == want
                elif got == want:
                    agree += 1
                if got != want:
                    differ.append(f"{kw} {os.path.basename(r)}: report {want!r}, dmiscan {got!r}")
        print(f"agreement: {agree} (keyword, report) cases; {edited} where the report's text was edited",
              file=sys.stderr)
        self.assertEqual(differ, [])


class Rows(Tmp):
    """--fields and --format: one row per machine, read back with real readers."""

    FIELDS = ["system-manufacturer", "system-product-name", "system-serial-number", "system-uuid",
              "baseboard-product-name", "chassis-type", "processor-version", "bios_vendor"]

    def fleet(self):
        if not os.path.isdir(FIRMWARE):
            self.skipTest(f"firmware corpus not found at {FIRMWARE}")
        return [os.path.join(FIRMWARE, i, "dump.bin") for i in items()] + [os.path.join(self.dir, "missing.bin")]

    def run_rows(self, *args):
        p = subprocess.run([DMISCAN, *args], capture_output=True, timeout=600)
        return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode()

    def test_csv_by_a_csv_reader(self):
        fleet = self.fleet()
        rc, out, err = self.run_rows("--format", "csv", "--fields", ",".join(self.FIELDS), *fleet)
        self.assertEqual(rc, 2, err)  # the missing machine
        self.assertTrue(out.endswith("\r\n"))
        rows = list(csv.reader(io.StringIO(out, newline="")))
        self.assertEqual(rows[0], ["source", *self.FIELDS, "error"])
        self.assertEqual([r[0] for r in rows[1:]], fleet)
        # Each cell holds what -s prints for that machine, one value per line.
        for kw_at, kw in enumerate(self.FIELDS, 1):
            want = dmiscan_s(kw, fleet[:-1])
            for row in rows[1:-1]:
                self.assertEqual(row[kw_at] + "\n" if row[kw_at] else "", want[row[0]].decode(), (kw, row[0]))
            self.assertEqual(rows[-1][-1], f"{fleet[-1]}: cannot read: No such file or directory")
        self.assertEqual(rows[-1][1:-1], [""] * len(self.FIELDS))
        self.assertTrue(all(r[-1] == "" for r in rows[1:-1]))
        # Without the source column, and as TSV: the same cells.
        rc, out_h, _ = self.run_rows("--format", "csv", "-h", "--fields", ",".join(self.FIELDS), *fleet)
        self.assertEqual([r for r in csv.reader(io.StringIO(out_h, newline=""))], [r[1:] for r in rows])
        rc, tsv, _ = self.run_rows("--format", "tsv", "--fields", ",".join(self.FIELDS), *fleet)
        self.assertEqual([line.split("\t") for line in tsv.splitlines()],
                         [[c.replace("\n", "\\n") for c in r] for r in rows])

    def test_every_keyword_by_default_and_json(self):
        fleet = self.fleet()[:2] + self.fleet()[-1:]
        rc, out, _ = self.run_rows("--format", "csv", *fleet[:2])
        self.assertEqual(next(csv.reader(io.StringIO(out)))[1:-1], keywords())
        rc, out, _ = self.run_rows("--format", "json", "--fields", "machine-key,system-uuid,processor-frequency", *fleet)
        docs = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([d["source"] for d in docs], fleet)
        for d in docs[:-1]:
            self.assertEqual(d["error"], None)
            self.assertEqual(d["fields"]["machine-key"], [d["key"]])
            self.assertEqual(list(d["fields"]), ["machine-key", "system-uuid", "processor-frequency"])
        self.assertEqual((docs[-1]["key"], docs[-1]["fields"]["system-uuid"]), (None, []))

    def test_bytes_that_are_not_ascii(self):
        # Valid UTF-8 stays text; other bytes, control bytes and the backslash are escaped, reversibly.
        strings = [b"Soci\xc3\xa9t\xc3\xa9", b"Caf\xe9", b"back\\slash", b"bell\x07", b"C1 \xc2\x9b", b"comma, \"quoted\""]
        tbl = structure(1, 0x100, bytes(range(1, 5)) + bytes(16) + bytes(3), strings) + structure(127, 0x7F00, b"", [])
        path = self.write("odd.bin", smbios2_dump(tbl, 2))
        rc, out, err = self.run_rows("--format", "csv", "-h", "--fields",
                                     "system-manufacturer,system-product-name,system-version,system-serial-number", path)
        self.assertEqual(rc, 0, err)
        self.assertEqual(list(csv.reader(io.StringIO(out, newline="")))[1],
                         ["Société", "Caf\\xe9", "back\\\\slash", "bell\\x07", ""])
        rc, out, _ = self.run_rows("--format", "tsv", "-h", "--fields", "sys_vendor", path)
        self.assertEqual(out.splitlines()[1], "Société\t")

    def test_usage(self):
        for args, words in [(["--fields", "bios-vendor,nope"], "--fields: unknown field 'nope'"),
                            (["--fields", "bios-vendor,bios-vendor"], "--fields: field 'bios-vendor' named twice"),
                            (["--fields", "bios-vendor", "--json"], "does not combine with --json, -s or --trace"),
                            (["--format", "xml"], "--format xml: one of text, csv, tsv, json")]:
            rc, out, err = self.run_rows(*args, "--sample")
            self.assertEqual((rc, out), (2, ""), args)
            self.assertIn(words, err)


def inventory_machine(serial, uuid, bios_version=b"1.0", date=b"01/02/2020", product=b"Box"):
    """A machine of BIOS, system and end-of-table structures (SMBIOS 2.8)."""
    bios = structure(0, 0, bytes([1, 2, 0, 0, 3]) + bytes(13) + b"\xff" * 2, [b"Acme", bios_version, date])
    system = structure(1, 1, bytes([1, 2, 3, 4]) + uuid + bytes(3), [b"Acme", product, b"v1", serial])
    tbl = bios + system + structure(127, 0x7F00, b"", [])
    return smbios2_dump(tbl, 3)


class Diff(Tmp):
    """dmiscan diff over two fleets built here: a BIOS update, a machine gone, one
    added, two clones sharing a UUID, a machine paired by serial, a broken entry."""

    def fleets(self):
        u = lambda n: bytes([n]) * 16
        old = {"a.bin": inventory_machine(b"SA", u(1)), "b.bin": inventory_machine(b"SB", u(2)),
               "c.bin": inventory_machine(b"SC", u(3)), "clone1.bin": inventory_machine(b"X1", u(9)),
               "clone2.bin": inventory_machine(b"X2", u(9)), "s.bin": inventory_machine(b"S-77", bytes(16))}
        new = dict(old)
        new["a.bin"] = inventory_machine(b"SA", u(1), b"1.1", b"03/04/2021")
        del new["c.bin"]
        new["d.bin"] = inventory_machine(b"SD", u(4))
        new["clone2.bin"] = inventory_machine(b"X2", u(9), b"2.0")  # one clone updated: which old one was it?
        new["s-renamed.bin"] = new.pop("s.bin")  # no UUID: paired by serial and product, wherever it lies
        for side, machines in (("old", old), ("new", new)):
            os.makedirs(os.path.join(self.dir, side))
            for name, data in machines.items():
                self.write(f"{side}/{name}", data)
        return os.path.join(self.dir, "old"), os.path.join(self.dir, "new")

    def diff(self, *args):
        p = subprocess.run([DMISCAN, "diff", *args], capture_output=True, timeout=300)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_text_and_json(self):
        old, new = self.fleets()
        uuid = lambda n: "uuid:" + "-".join(["%02x" % n * 4, "%02x" % n * 2, "%02x" % n * 2, "%02x" % n * 2, "%02x" % n * 6])
        rc, out, err = self.diff(old, new)
        self.assertEqual(rc, 1, err)
        self.assertEqual(out.splitlines(), [
            f'changed {uuid(1)} ({old}/a.bin -> {new}/a.bin)',
            '  bios-version: "1.0" -> "1.1"',
            '  bios-release-date: "01/02/2020" -> "03/04/2021"',
            f'removed {uuid(3)} ({old}/c.bin)',
            f'added {uuid(4)} ({new}/d.bin)',
            f'duplicate key {uuid(9)} in old, not paired: {old}/clone1.bin {old}/clone2.bin',
            f'duplicate key {uuid(9)} in new, not paired: {new}/clone1.bin {new}/clone2.bin',
            f"old {old}: 6 machines; new {new}: 6 machines; 2 the same, 1 changed, 1 removed, 1 added, "
            "2 duplicate keys, 0 unreadable"])
        rc, out, _ = self.diff("--json", old, new)
        [d] = [json.loads(line) for line in out.splitlines()]
        self.assertEqual((rc, d["record"], d["same_count"]), (1, "diff", 2))
        self.assertEqual(d["changed"], [{"key": uuid(1), "old_source": f"{old}/a.bin", "new_source": f"{new}/a.bin",
                                         "fields": [{"field": "bios-version", "old": ["1.0"], "new": ["1.1"]},
                                                    {"field": "bios-release-date", "old": ["01/02/2020"], "new": ["03/04/2021"]}]}])
        self.assertEqual(d["removed"], [{"key": uuid(3), "source": f"{old}/c.bin"}])
        self.assertEqual([x["side"] for x in d["duplicates"]], ["old", "new"])

    def test_every_side_form_and_status(self):
        old, new = self.fleets()
        # A saved --json stream is a side; so is a tar of the fleet; equal sides are status 0.
        saved = os.path.join(self.dir, "old.jsonl")
        with open(saved, "wb") as f:
            subprocess.run([DMISCAN, "--json", old], stdout=f, check=True)
        tar = os.path.join(self.dir, "old.tar")
        subprocess.run(["tar", "-cf", tar, "-C", self.dir, "old"], check=True)
        # A stream saved by a dmiscan of schema 1 (strings as Latin-1; these are ASCII) still reads.
        with open(saved, "rb") as f:
            older = self.write("old-schema1.jsonl", f.read().replace(b'{"schema":2,', b'{"schema":1,'))
        for a, b in ((saved, old), (old, tar), (saved, saved), (older, old)):
            rc, out, err = self.diff(a, b)
            self.assertEqual(rc, 0, (a, b, out, err))
            self.assertTrue(out.startswith(f"duplicate key uuid:{'09' * 4}-{'09' * 2}-{'09' * 2}-{'09' * 2}-{'09' * 6} on "
                                           "both sides, 2 machines with the same values each: "), out)
            self.assertIn("6 the same, 0 changed, 0 removed, 0 added, 1 duplicate keys, 0 unreadable", out)
        rc, out, _ = self.diff(saved, new)
        self.assertEqual(rc, 1)
        self.assertIn('  bios-version: "1.0" -> "1.1"', out)
        # Trouble: a side that is missing, a machine that cannot be read, a stream that is not dmiscan's.
        self.write("new/broken.bin", b"_SM3_ but cut short")
        rc, out, _ = self.diff(old, new)
        self.assertEqual(rc, 2)
        self.assertIn(f"unreadable in new: {new}/broken.bin:", out)
        rc, out, err = self.diff(old, os.path.join(self.dir, "nowhere"))
        self.assertEqual(rc, 2, err)
        notjson = self.write("bad.jsonl", b'{"schema": 1, "record": "audit"}\n')
        rc, out, err = self.diff(notjson, old)
        self.assertEqual((rc, out), (2, ""))
        self.assertIn(f"{notjson}:1: a 'audit' record; diff reads the scan's machine and error records", err)
        rc, out, err = self.diff(old)
        self.assertEqual(rc, 2)
        self.assertIn("diff compares two inventories: give OLD and NEW (1 given)", err)


class Sqlite(Tmp):
    """--format sqlite --output FILE.db, read with the sqlite3 shell, and as a side of diff."""

    def sql(self, db, query):
        return subprocess.run(["sqlite3", "-separator", "|", db, query], capture_output=True, check=True).stdout

    def test_database_and_diff(self):
        if not shutil.which("sqlite3"):
            self.skipTest("the sqlite3 shell is not installed")
        fleet = [os.path.join(FIRMWARE, i, "dump.bin") for i in items()] if os.path.isdir(FIRMWARE) else []
        odd = self.write("odd.bin", inventory_machine(b"Caf\xe9", bytes(range(1, 17)), product=b"Soci\xc3\xa9t\xc3\xa9"))
        missing = os.path.join(self.dir, "missing.bin")
        db = os.path.join(self.dir, "fleet.db")
        self.write("fleet.db", b"an old file, replaced whole")
        p = subprocess.run([DMISCAN, "--format", "sqlite", "--output", db, *fleet, odd, missing], capture_output=True)
        self.assertEqual((p.returncode, p.stdout), (2, b""))  # the missing machine; nothing on stdout
        self.assertEqual(self.sql(db, "SELECT count(*) FROM machines WHERE error IS NULL"), b"%d\n" % (len(fleet) + 1))
        self.assertEqual(self.sql(db, "SELECT source, error FROM machines WHERE id = %d" % (len(fleet) + 2)),
                         f"{missing}|{missing}: cannot read: No such file or directory\n".encode())
        # Valid UTF-8 is TEXT, other bytes a BLOB of exactly those bytes.
        self.assertEqual(self.sql(db, 'SELECT typeof("system-product-name"), "system-product-name", '
                                      'typeof("system-serial-number"), hex("system-serial-number") FROM machines '
                                      f"WHERE source = '{odd}'"), "text|Société|blob|436166E9\n".encode())
        # One structures row per structure: the walk's, as the text report of the same machine lists them.
        self.assertEqual(self.sql(db, "SELECT position, type, handle, length FROM structures WHERE machine = "
                                      f"(SELECT id FROM machines WHERE source = '{odd}')"),
                         b"0|0|0|24\n1|1|1|27\n2|127|32512|4\n")
        if fleet:
            x3950 = [f for f in fleet if "x3950" in f][0]
            boards = self.sql(db, "SELECT count(*) FROM structures s JOIN machines m ON s.machine = m.id "
                                  f"WHERE m.source = '{x3950}' AND s.type = 2")
            self.assertEqual(boards, b"6\n")
            self.assertEqual(self.sql(db, f"SELECT \"baseboard-manufacturer\" FROM machines WHERE source = '{x3950}'"),
                             b"IBM\nIBM\nIBM\nIBM\nIBM\nIBM\n")
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".")], [])  # no temporary left
        # The database is a side of diff: the same machines are the same.
        p = subprocess.run([DMISCAN, "diff", db, db], capture_output=True)
        self.assertEqual(p.returncode, 2, p.stdout)  # its failed machine is unreadable on both sides
        subprocess.run([DMISCAN, "--format", "sqlite", "-o", db, odd], check=True)
        p = subprocess.run([DMISCAN, "diff", db, odd], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("1 the same, 0 changed, 0 removed, 0 added, 0 duplicate keys, 0 unreadable", p.stdout)

    def test_refused_outputs(self):
        for args, words in [(["--format", "sqlite"], "--format sqlite writes a file: give --output FILE.db"),
                            (["--output", "x.db"], "--output FILE is where --format sqlite writes"),
                            (["--format", "sqlite", "--output", self.dir], "not a regular file")]:
            p = subprocess.run([DMISCAN, *args, "--sample"], capture_output=True, text=True)
            self.assertEqual((p.returncode, p.stdout), (2, ""), args)
            self.assertIn(words, p.stderr)


class CodedValues(Tmp):
    """Names of coded values, each code in turn, against dmidecode."""

    def compare(self, keyword, machines):
        if not HAVE_DMIDECODE:
            self.skipTest("dmidecode not installed")
        paths = [self.write(f"{keyword}-{i:04d}.bin", m) for i, m in enumerate(machines)]
        got = dmiscan_s(keyword, paths)
        want = {p: dmidecode("--from-dump", p, "-s", keyword) for p in paths}
        differ = [(os.path.basename(p), want[p], got[p]) for p in paths if got[p] != want[p]]
        self.assertEqual(differ, [])

    def test_chassis_types(self):
        # Every byte: the lock bit is masked, codes without a name print as dmidecode prints them.
        eot = structure(127, 0x7F00, b"", [])
        self.compare("chassis-type", [smbios2_dump(structure(3, 0x300, bytes([1, v]) + bytes(15), [b"M"]) + eot, 2)
                                      for v in range(256)])

    def test_processor_families(self):
        eot = structure(127, 0x7F00, b"", [])
        machines = [smbios2_dump(processor(v) + eot, 2) for v in range(256)]
        # 0xFE: the word at 0x28 says, when the structure reaches it.
        machines += [smbios2_dump(processor(0xFE, family2=v) + eot, 2) for v in range(0x300)]
        machines += [smbios2_dump(processor(0xFE, family2=0x101, length=0x28) + eot, 2)]
        # 0xBE: the manufacturer tells Intel's Core 2 from AMD's K7; 0x30 under 2.0 on Intel is Pentium Pro.
        for maker in (b"Intel", b"intel corp", b"xIntel", b"xintel", b"AMD", b"amd", b"xAMDx", b"xamd", b"Foo"):
            machines.append(smbios2_dump(processor(0xBE, maker) + eot, 2))
            machines.append(smbios2_dump(processor(0xFE, maker, family2=0xBE) + eot, 2))
            for minor in (0, 1):
                machines.append(smbios2_dump(processor(0x30, maker, length=0x1A) + eot, 2, 2, minor))
        machines.append(smbios2_dump(processor(0x30, b"Intel", length=0x08) + eot, 2, 2, 0))
        machines.append(smbios2_dump(structure(4, 0x400, b"\0\0\x30", [b"Intel"]) + eot, 2, 2, 0))
        self.compare("processor-family", machines)

    def test_uuid_revisions_and_frequencies(self):
        eot = structure(127, 0x7F00, b"", [])
        uuid = bytes(range(1, 17))
        machines = []
        # The UUID's byte order by version (2.31, 2.33 and 2.51 read as 2.3, 2.3, 2.6), unset forms, short structures.
        for major, minor in ((2, 0), (2, 5), (2, 6), (2, 31), (2, 33), (2, 51), (3, 0)):
            machines.append(smbios2_dump(structure(1, 0x100, bytes(4) + uuid + bytes(3), [b"x"]) + eot, 2, major, minor))
        for u in (bytes(16), b"\xff" * 16, bytes(15) + b"\x01"):
            machines.append(smbios2_dump(structure(1, 0x100, bytes(4) + u + bytes(3), [b"x"]) + eot, 2))
        for length in (0x08, 0x09, 0x17, 0x18):
            machines.append(smbios2_dump(structure(1, 0x100, (bytes(4) + uuid)[:length - 4], [b"tail"]) + eot, 2))
        self.compare("system-uuid", machines)
        machines = [smbios2_dump(structure(0, 0, bytes(0x10) + bytes([a, b, a, b]), []) + eot, 2)
                    for a, b in ((1, 2), (0xFF, 3), (3, 0xFF), (0, 0), (255, 255))]
        self.compare("bios-revision", machines)
        self.compare("firmware-revision", machines)
        self.compare("processor-frequency", [smbios2_dump(structure(4, 0x400, bytes(0x12) + struct.pack("<H", f) + bytes(2), []) + eot, 2)
                                             for f in (0, 1, 2400, 0xFFFF)])

    def test_strings_and_repeats(self):
        eot = structure(127, 0x7F00, b"", [])
        board = lambda h, name: structure(2, h, bytes([1, 2, 0, 3, 9]), [b"Maker", name, b"S\x01N\x7f\xc3\xa9\\"])
        machines = [
            # Several boards: one line each, a bad index, string 0, bytes outside printable ASCII.
            smbios2_dump(board(0x200, b"One") + board(0x201, b"Two") + eot, 3),
            # The walk ends at the entry point's count, and at the end-of-table structure.
            smbios2_dump(board(0x200, b"One") + board(0x201, b"Two") + eot, 1),
            smbios2_dump(board(0x200, b"One") + eot + board(0x201, b"Two"), 3),
            # A structure whose strings run past the table's end is not decoded (dmidecode ends
            # with an empty line), one whose header is cut is not seen, nor what follows a length below 4.
            smbios2_dump(board(0x200, b"One") + board(0x201, b"Two")[:-3], 2),
            smbios2_dump(board(0x200, b"One") + structure(3, 0x300, b"\x01", [b"M"])[:-1], 2),
            # ... but not when it is the end-of-table structure that runs past it.
            smbios2_dump(board(0x200, b"One") + structure(127, 0x7F00, b"", [])[:-1], 2),
            smbios2_dump(board(0x200, b"One") + board(0x201, b"Two")[:3], 2),
            smbios2_dump(board(0x200, b"One") + bytes([5, 2, 0, 0, 0, 0]) + board(0x201, b"Two"), 3),
            # An SMBIOS 2 count of 0 bounds nothing.
            smbios2_dump(board(0x200, b"One") + board(0x201, b"Two") + eot, 0),
        ]
        for kw in ("baseboard-manufacturer", "baseboard-product-name", "baseboard-version",
                   "baseboard-serial-number", "baseboard-asset-tag"):
            self.compare(kw, machines)


if __name__ == "__main__":
    unittest.main(verbosity=2)

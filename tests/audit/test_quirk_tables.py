#!/usr/bin/env python3
"""Quirk tables as a kernel developer writes them: explain --match on a row
that misses, C tables read as match tables, and export-c's output compiled
on its own and read back, matching what its table matches over the corpus,
legacy and EFI."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

DMISCAN = os.environ["DMISCAN"]
CORPUS = os.environ["DMI_FIRMWARE_DIR"]
HERE = os.path.dirname(os.path.abspath(__file__))
INCLUDE = os.path.join(HERE, "..", "..", "include")
QUIRKS_C = os.path.join(HERE, "quirks.c")
R630 = os.path.join(CORPUS, "real-dell-poweredge-r630")
CC = shutil.which("gcc") or shutil.which("cc")


def write(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def run(*args, check_rc=None):
    r = subprocess.run([DMISCAN, *args], capture_output=True)
    if check_rc is not None and r.returncode != check_rc:
        raise AssertionError(f"dmiscan {' '.join(args)}: exit {r.returncode}\n{r.stderr.decode(errors='replace')}")
    return r


def matches_over_corpus(match, efi):
    """{source: [(row, ident), ...]} of every corpus machine, by dmiscan's scan."""
    args = ["--json", "--jobs", "1", "--match", match, CORPUS] + (["--efi"] if efi else [])
    out = {}
    for line in run(*args).stdout.decode().splitlines():
        rec = json.loads(line)
        if rec.get("record") == "machine":
            out[rec["source"]] = [(m["table"], m["row"], m["ident"]) for m in rec["matches"]]
    return out


class Explain(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quirk-explain-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_misspelt_row_against_the_r630(self):
        m = os.path.join(self.work, "r630.match")
        write(m, '"Dell PowerEdge R630"  sys_vendor="Dell Inc." product_name="PowerEgde R630"\n')
        text = run("explain", "--match", m, R630, check_rc=0).stdout.decode()
        for line in ['row 1 "Dell PowerEdge R630" (line 1): misses',
                     'sys_vendor: criterion "Dell Inc.", firmware "Dell Inc.": matched',
                     'product_name: criterion "PowerEgde R630", firmware "PowerEdge R630": misspelling (1 edit)',
                     'change: product_name "PowerEgde R630" -> "PowerEdge R630"',
                     'with the change: the module matches the row']:
            self.assertIn(line, text)
        rec = json.loads(run("explain", "--json", "--match", m, R630, check_rc=0).stdout)
        row = [r for r in rec["rows"] if r["table"] == m][0]
        self.assertEqual([(c["slot"], c["verdict"], c["change"]) for c in row["criteria"]],
                         [("sys_vendor", "matched", None),
                          ("product_name", "misspelling", {"drop": False, "slot": "product_name", "text": "PowerEdge R630"})])
        self.assertEqual((row["matched"], row["change_matches"]), (False, True))
        # Every built-in row is there too, in JSON in full.
        self.assertEqual([r["row"] for r in rec["rows"] if r["table"] == "built-in"], list(range(1, 17)))

    def test_verdicts_over_the_corpus(self):
        # (criterion, machine) -> the verdict and the change explain gives.
        cases = [
            ('product_name="ProLiant DL580 G5 "', "real-hp-proliant-dl580-g5", "blanks", "ProLiant DL580 G5"),
            ("sys_vendor=Lenovo", "real-lenovo-thinkpad-t61p", "case", "LENOVO"),
            ('board_name="PowerEdge R630"', "real-dell-poweredge-r630", "sibling-slot", "PowerEdge R630"),
            ('product_name="Surface Laptp 3"', "real-surface-laptop-3", "misspelling", "Surface Laptop 3"),
            ('board_version="Rev A"', "sb-pc-default", "absent", None),
            ('product_name="Orion 9000"', "real-beelink-eq12", "absent", "EQ"),
        ]
        for crit, machine, verdict, change in cases:
            with self.subTest(crit=crit, machine=machine):
                m = os.path.join(self.work, "one.match")
                write(m, f'row {crit}\n')
                rec = json.loads(run("explain", "--json", "--match", m, os.path.join(CORPUS, machine), check_rc=0).stdout)
                c = [r for r in rec["rows"] if r["table"] == m][0]["criteria"][0]
                self.assertEqual(c["verdict"], verdict)
                self.assertEqual(c["change"]["text"], change)
                self.assertTrue(rec["agrees"], rec["disagreements"])


class AuditMisspellings(unittest.TestCase):
    def test_typo_is_a_near_miss_with_both_sides_named(self):
        work = tempfile.mkdtemp(prefix="quirk-audit-")
        try:
            m = os.path.join(work, "typo.match")
            # The typo, a model number one digit off (another model, never a
            # misspelling), and a text too short to call misspelt.
            write(m, '"R630 typo" sys_vendor="Dell Inc." product_name="PowerEgde R630"\n'
                     '"other model" sys_vendor=HP product_name="ProLiant DL580 G2"\n'
                     '"short" sys_vendor=AZX\n')
            rec = json.loads(run("audit", "--json", "--match", m, CORPUS).stdout)
            near = [(n["row"], n["kind"], os.path.relpath(rec["identities"][n["identity"] - 1]["example_sources"][0], CORPUS))
                    for n in rec["near_misses"] if n["table"] == m]
            self.assertEqual(near, [(1, "misspelling", "real-dell-poweredge-r630")])
            row = [r for t in rec["tables"] if t["name"] == m for r in t["rows"]][0]
            self.assertEqual(row["near_misses"]["misspelling"], 1)
            text = run("audit", "--match", m, CORPUS).stdout.decode()
            self.assertIn('would match with misspelling: 1 machine', text)
            self.assertIn('sys_vendor: firmware "Dell Inc.", criterion "Dell Inc."; product_name: firmware "PowerEdge R630", '
                          'criterion "PowerEgde R630" (1 edit from "PowerEdge R630")', text)
        finally:
            shutil.rmtree(work, ignore_errors=True)


class AuditLists(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quirk-lists-")
        self.m = os.path.join(self.work, "broad.match")
        write(self.m, "everything\nqemu sys_vendor=QEMU\n")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_every_vendor_of_a_broad_row(self):
        vendors = {run("-s", "sys_vendor", os.path.join(CORPUS, d)).stdout.decode().strip().lower()
                   for d in os.listdir(CORPUS) if os.path.isdir(os.path.join(CORPUS, d))}
        self.assertGreater(len(vendors), 8)
        rec = json.loads(run("audit", "--json", "--match", self.m, CORPUS).stdout)
        row = [r for t in rec["tables"] if t["name"] == self.m for r in t["rows"]][0]
        self.assertEqual(set(row["vendors"]), vendors)
        self.assertEqual(row["vendor_count"], len(vendors))
        text = run("audit", "--match", self.m, CORPUS).stdout.decode()
        self.assertIn(f"broad: matches machines of {len(vendors)} system vendors", text)

    def test_list_every_row_of_a_table(self):
        every = run("audit", "--match", self.m, "--list-machines", f"{self.m}:*", "--jobs", "1", CORPUS, check_rc=0).stdout.decode().splitlines()
        one_by_one = run("audit", "--match", self.m, "--list-machines", "2:1", "--list-machines", "2:2", "--jobs", "1", CORPUS,
                         check_rc=0).stdout.decode().splitlines()
        self.assertEqual(every, one_by_one)
        self.assertEqual(sum(l.startswith(self.m + ":1\t") for l in every), 15)
        self.assertEqual(sum(l.startswith(self.m + ":2\t") for l in every), 3)
        r = run("audit", "--match", self.m, "--list-machines", "2", CORPUS)
        self.assertEqual(r.returncode, 2)
        self.assertIn("give TABLE:ROW or TABLE:*", r.stderr.decode())


class CTables(unittest.TestCase):
    def test_reads_the_c_fixture(self):
        r = run("--json", "--jobs", "1", "--match", QUIRKS_C, CORPUS)
        err = r.stderr.decode()
        # What the reader cannot read: one line each, FILE:LINE:COLUMN first.
        self.assertIn(f"{QUIRKS_C}:45:2: unknown macro VENDOR_ROW in place of a row of server_quirks", err)
        self.assertIn(f"{QUIRKS_C}:46:1: #ifdef CONFIG_EXTRA_QUIRKS inside the table: lines 46-48 not read", err)
        got = {}
        for line in r.stdout.decode().splitlines():
            rec = json.loads(line)
            for mt in rec["matches"]:
                got.setdefault((mt["table"].rsplit(":", 1)[1], mt["row"]), []).append(
                    os.path.relpath(rec["source"], CORPUS).split(os.sep)[0])
        self.assertEqual(got, {
            ("server_quirks", 2): ["real-hp-proliant-dl580-g5"],
            ("server_quirks", 3): ["real-ibm-x3950-m2"],        # exact "IBM" is the whole vendor
            # row 4: exact "Dell Inc." does not hold against the padded "Dell Inc.      "; row 1 is misspelt
            ("guest_quirks", 1): ["ovmf-q35-ep64", "sb-pc-default", "sb-q35-ep64"],
            ("guest_quirks", 2): ["real-hyperv-vm"],
        })

    def test_by_content_under_another_name(self):
        work = tempfile.mkdtemp(prefix="quirk-c-")
        try:
            other = os.path.join(work, "quirks.table")
            shutil.copy(QUIRKS_C, other)
            a = run("--json", "--match", QUIRKS_C, R630, "--jobs", "1").stdout
            b = run("--json", "--match", other, R630, "--jobs", "1").stdout
            self.assertEqual(a.replace(QUIRKS_C.encode(), b"X"), b.replace(other.encode(), b"X"))
            # A file that is neither is refused with the match format's error.
            bad = os.path.join(work, "bad.match")
            write(bad, "row slot_without_equals\n")
            r = run("--match", bad, R630)
            self.assertEqual(r.returncode, 2)
            self.assertIn(f"{bad}:1: expected SLOT=TEXT", r.stderr.decode())
            empty = os.path.join(work, "none.c")
            write(empty, "int x;\n")
            r = run("--match", empty, R630)
            self.assertEqual(r.returncode, 2)
            self.assertIn(f"{empty}: no struct dmi_system_id array", r.stderr.decode())
        finally:
            shutil.rmtree(work, ignore_errors=True)


@unittest.skipUnless(CC, "no C compiler")
class ExportRoundTrip(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quirk-export-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def compile_alone(self, c_file):
        r = subprocess.run([CC, "-std=c11", "-pedantic", "-Wall", "-Wextra", "-Werror", "-I", INCLUDE, "-c", c_file,
                            "-o", os.path.join(self.work, "out.o")], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr[:2000])

    def tables(self):
        """Every match file of the tests, one with texts past C11's longest literal,
        and one whose name holds '/*' and several dots."""
        files = [os.path.join(HERE, f) for f in sorted(os.listdir(HERE)) if f.endswith(".match")]
        odd = os.path.join(self.work, "a/*b")
        os.makedirs(odd)
        long = os.path.join(odd, "2023-quirks.v2.match")
        with open(long, "w") as f:
            f.write('"' + "i" * 4200 + '" sys_vendor=QEMU\n')
            f.write('long product_name="' + "x" * 5000 + '"\n')
            f.write('"exactly 4095" product_name="' + "y" * 4095 + '"\n')
        return files + [long]

    def test_compiles_alone_and_matches_the_same(self):
        for match in self.tables():
            with self.subTest(match=match):
                out = os.path.join(self.work, "exported.c")
                c = run("export-c", "--match", match, check_rc=0).stdout
                write(out, c)
                self.compile_alone(out)
                self.assertNotIn(b"/*b", c)
                for efi in (False, True):
                    want = matches_over_corpus(match, efi)
                    got = matches_over_corpus(out, efi)
                    strip = lambda d: {s: [(r, i) for _, r, i in v] for s, v in d.items()}
                    self.assertEqual(strip(got), strip(want), f"efi={efi}")
                    self.assertTrue(all(t.startswith(out + ":") for v in got.values() for t, _, _ in v))

    def test_kernel_style(self):
        long = self.tables()[-1]
        c = run("export-c", "--match", long, "--callback", "fix_it", check_rc=0).stdout.decode()
        self.assertIn("static int fix_it(const struct dmi_system_id *id);", c)
        self.assertIn("const struct dmi_system_id t_2023_quirks_v2_dmi_table[] __initconst = {", c)
        self.assertIn("static const char t_2023_quirks_v2_dmi_table_text1[] __initconst = {", c)
        self.assertIn('"' + "y" * 4095 + '"', c)  # the longest literal C11 promises stays one
        # With the callback defined beside it, as a driver does, it compiles.
        src = os.path.join(self.work, "driver.c")
        write(src, c + "static int fix_it(const struct dmi_system_id *id) { return id->ident[0] == 'x'; }\n")
        self.compile_alone(src)

    def test_c_table_round_trip(self):
        out = os.path.join(self.work, "again.c")
        r = run("export-c", "--match", QUIRKS_C, check_rc=0)
        write(out, r.stdout)
        self.compile_alone(out)
        err = r.stderr.decode()
        self.assertIn("server_quirks row 3: an exact criterion written as DMI_MATCH", err)
        text = r.stdout.decode()
        self.assertIn("const struct dmi_system_id server_quirks[] __initconst", text)
        self.assertIn("const struct dmi_system_id guest_quirks[] __initconst", text)
        # Rows without an exact criterion match the same machines; the exact
        # row 4 becomes a substring row and then matches the padded Dell too.
        for efi in (False, True):
            want = matches_over_corpus(QUIRKS_C, efi)
            got = matches_over_corpus(out, efi)
            norm = lambda d: {s: sorted((t.rsplit(":", 1)[1], r) for t, r, _ in v) for s, v in d.items()}
            w, g = norm(want), norm(got)
            precision = [s for s in w if "precision-490" in s][0]
            self.assertEqual(g.pop(precision), [("server_quirks", 4)])
            self.assertEqual(w.pop(precision), [])
            self.assertEqual(g, w)


if __name__ == "__main__":
    unittest.main(verbosity=2)

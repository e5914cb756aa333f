#!/usr/bin/env python3
"""Every command's --json against tools/dmiscan/dmiscan.schema.json, with a real
validator (python3-jsonschema): the firmware corpus, a few machines built here,
each command's forms. Beyond the schema: one line per record, --pretty gives the
same records, the same fact under the same key in every command, and `matches`
naming table and row (two rows sharing an ident stay apart)."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import jsonschema

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from dmitest import SLOT_KEYS, dmi_ep, dump_of, record_text, table  # noqa: E402

DMISCAN = os.environ["DMISCAN"]
SCHEMA = os.environ["DMISCAN_SCHEMA"]
FIRMWARE = os.environ.get("DMI_FIRMWARE_DIR", "")
FLEET_MATCH = os.environ["AUDIT_MATCH_FILE"]

with open(SCHEMA) as f:
    PUBLISHED = json.load(f)
jsonschema.Draft202012Validator.check_schema(PUBLISHED)


def strict(schema):
    """The published schema lets readers meet keys it does not list; dmiscan
    itself must list every key it writes. The strict form: every object
    schema that lists properties, or names one that does, takes no others
    (unevaluatedProperties, so a record's keys and those of the object it
    extends with $ref count together); an object extended that way is left
    open for its extender to close."""
    doc = json.loads(json.dumps(schema))
    extended = set()

    def find(node):
        if isinstance(node, dict):
            if "$ref" in node and "properties" in node:
                extended.add(node["$ref"].rsplit("/", 1)[-1])
            for v in node.values():
                find(v)
        elif isinstance(node, list):
            for v in node:
                find(v)
    find(doc)

    def close(node, name=None):
        if isinstance(node, dict):
            opens = "properties" in node or node.get("$ref", "").rsplit("/", 1)[-1] in extended
            if opens and name not in extended and "additionalProperties" not in node:
                node["unevaluatedProperties"] = False
            for k, v in node.items():
                if k == "$defs":
                    for d, sub in v.items():
                        close(sub, d)
                else:
                    close(v)
        elif isinstance(node, list):
            for v in node:
                close(v)
    close(doc)
    return doc


SCHEMA_DOC = strict(PUBLISHED)
jsonschema.Draft202012Validator.check_schema(SCHEMA_DOC)
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA_DOC)
VERSION = SCHEMA_DOC["$defs"]["schema"]["const"]


# --- machines built here --------------------------------------------------------

def dmi_dump(tbl, count=4):
    return dump_of(dmi_ep(len(tbl), count), tbl)


# Firmware bytes that are not ASCII, trailing blanks, an empty slot.
ODD = (b"Caf\xe9 BIOS", b"1.0\xff", b"13/45/99"), (b"Vendor  ", b"Name\x01\x7f", b""), (b"B\xa0", b"", b"v")


def odd_machine():
    return dmi_dump(table(*ODD))


def not_present_machine():
    d = bytearray(odd_machine())
    d[5] ^= 1  # checksum broken: no entry point is taken
    return bytes(d)


def as_text(b):
    return None if not b else record_text(b)


# --- running and reading --------------------------------------------------------

def run(*args):
    p = subprocess.run([DMISCAN, *args], capture_output=True, timeout=300)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def lines_of(out):
    """Records of --json output: one JSON object per line, nothing else."""
    text = out.decode("utf-8")  # strict: every string must be valid UTF-8
    assert text.endswith("\n"), "the output ends with a newline"
    return [json.loads(line) for line in text[:-1].split("\n")]


def pretty_records(out):
    """Records of --pretty output: a sequence of indented documents."""
    text, dec, pos, docs = out.decode("utf-8"), json.JSONDecoder(), 0, []
    while True:
        while pos < len(text) and text[pos].isspace():
            pos += 1
        if pos == len(text):
            return docs
        doc, pos = dec.raw_decode(text, pos)
        docs.append(doc)


# One validator per record kind, for errors that name the key rather than "not valid under any of the given schemas".
KINDS = {k[:-len("_record")]: jsonschema.Draft202012Validator(dict(SCHEMA_DOC, oneOf=[{"$ref": f"#/$defs/{k}"}]))
         for k in SCHEMA_DOC["$defs"] if k.endswith("_record")}


def problems(doc):
    """What is wrong with one record: nothing when the whole schema takes it."""
    if VALIDATOR.is_valid(doc):
        return []
    v = KINDS.get(doc.get("record") if isinstance(doc, dict) else None, VALIDATOR)
    return [f"{'/'.join(map(str, e.absolute_path)) or '(top)'}: {e.message[:300]}"
            for e in sorted(v.iter_errors(doc), key=lambda e: list(map(str, e.path)))][:5] or ["refused"]


class JsonCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="dmiscan-json-")
        cls.work = cls._tmp.name
        cls.odd = cls.write("odd.bin", odd_machine())
        cls.absent = cls.write("absent.bin", not_present_machine())
        # Two rows sharing one ident, in two files: each match names its table and row.
        cls.match_a = cls.write("a.match", b'twin sys_vendor=Vendor\ntwin product_name=Name\nnever product_name=Zzz\n')
        cls.match_b = cls.write("b.match", b'twin bios_vendor="Caf\\xe9"\n')

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    @classmethod
    def write(cls, name, data):
        path = os.path.join(cls.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def dumps(self):
        if not os.path.isdir(FIRMWARE):
            self.skipTest("firmware corpus not found beside the checkout (../shared/firmware)")
        return sorted(os.path.join(FIRMWARE, d, "dump.bin") for d in os.listdir(FIRMWARE)
                      if os.path.exists(os.path.join(FIRMWARE, d, "dump.bin")))

    def records(self, *args, statuses=(0, 1), record=None):
        """Runs `dmiscan ARGS --json`, checks each line against the schema and the
        --pretty form of the same command; returns the records."""
        rc, out, err = run(*args, "--json")
        self.assertIn(rc, statuses, f"{args}: {err}")
        docs = lines_of(out)
        for d in docs:
            self.assertEqual(problems(d), [], f"dmiscan {' '.join(args)} --json: {json.dumps(d)[:400]}")
            self.assertEqual(d["schema"], VERSION)
            if record:
                self.assertEqual(d["record"], record)
        prc, pout, _ = run(*args, "--json", "--pretty")
        self.assertEqual(prc, rc, f"{args} --pretty")
        self.assertEqual(pretty_records(pout), docs, f"{args}: --pretty gives the same records")
        self.assertGreater(pout.count(b"\n"), len(docs), f"{args}: --pretty indents")
        return docs


class Schema(JsonCase):
    def test_the_schema_refuses_what_it_should(self):
        """The validator is live: a record with a renamed key, a wrong type or the
        old forms (bare idents in matches, a number of machines) fails."""
        rc, out, _ = run("--sample", "--json")
        good = lines_of(out)[0]
        self.assertEqual(problems(good), [])
        bad = [dict(good, matches=["sample"]), dict(good, schema=VERSION + 1), dict(good, machine=good["source"]),
               {k: v for k, v in good.items() if k != "ident"}, dict(good, ident=dict(good["ident"], product_name=3)),
               dict(good, record="audit"), dict(good, boot="bios")]
        for b in bad:
            self.assertNotEqual(problems(b), [], json.dumps(b)[:200])
        # The published schema takes a key it does not know (a newer dmiscan's); the strict one does not.
        newer = dict(good, ident=dict(good["ident"], board_serial="S1"), future_key=[1])
        self.assertTrue(jsonschema.Draft202012Validator(PUBLISHED).is_valid(newer))
        self.assertNotEqual(problems(newer), [])
        self.assertNotEqual(problems(dict(good, ident=dict(good["ident"], board_serial="S1"))), [])

    def test_scan(self):
        dumps = self.dumps()
        fleet = self.records(FIRMWARE, record="machine")
        self.assertEqual([os.path.dirname(d) for d in dumps], [d["source"].removesuffix("/dump.bin") for d in fleet])
        for extra in (["--efi"], ["--sample"], [self.odd], [self.absent], ["--match", FLEET_MATCH, *dumps]):
            self.records(*extra, *(dumps if extra == ["--efi"] else []), record="machine")

    def test_fields_and_inventory(self):
        """--format json's fields records, and the scan's inventory keys, by the schema."""
        dumps = self.dumps()
        for extra in ([], ["-h"], ["--fields", "machine-key,smbios-version,system-uuid,product_name,processor-family"]):
            rc, out, err = run("--format", "json", *extra, *dumps, self.odd, self.absent, os.path.join(self.work, "none"))
            self.assertEqual(rc, 2, err)
            docs = lines_of(out)
            self.assertEqual(len(docs), len(dumps) + 3)
            for d in docs:
                self.assertEqual(problems(d), [], json.dumps(d)[:400])
            self.assertEqual(docs[-1]["key"], None)
        for d in self.records(*dumps, self.odd, record="machine"):
            self.assertEqual(set(d["inventory"]), set(SCHEMA_DOC["$defs"]["inventory"]["required"]))
            self.assertRegex(d["machine_key"], "^(uuid|serial|source):")

    def test_diff(self):
        dumps = self.dumps()
        [d] = self.records("diff", FIRMWARE, self.odd, statuses=(1,), record="diff")
        self.assertEqual((d["old"]["machine_count"], d["new"]["machine_count"]), (len(dumps), 1))
        [d] = self.records("diff", self.odd, self.odd, statuses=(0,), record="diff")
        self.assertEqual(d["same_count"], 1)

    def test_matches_name_table_and_row(self):
        [d] = self.records("--match", self.match_a, "--match", self.match_b, self.odd)
        self.assertEqual(d["matches"], [{"table": self.match_a, "row": 1, "ident": "twin"},
                                        {"table": self.match_a, "row": 2, "ident": "twin"},
                                        {"table": self.match_b, "row": 1, "ident": "twin"}])

    def test_firmware_bytes_by_one_rule_in_every_command(self):
        want = dict(zip(SLOT_KEYS, [as_text(s) for part in ODD for s in part]))
        [scan] = self.records(self.odd)
        [expl] = self.records("explain", self.odd, statuses=(0,))
        [degr] = self.records("degrade", self.odd, "--truncate", "30")
        [audit] = self.records("audit", self.odd)
        for name, ident in (("scan", scan["ident"]), ("explain", expl["ident"]), ("degrade", degr["baseline"]["ident"])):
            self.assertEqual(ident, want, name)
        self.assertIn(want, [i["ident"] for i in audit_identities(audit)])

    def test_explain(self):
        for d in self.dumps() + [self.odd]:
            for extra in ([], ["--efi"]):
                # A bare _DMI_ entry point is not taken when handed over by EFI: "DMI not present", status 1.
                [e] = self.records("explain", *extra, d, statuses=(0,) if extra == [] or d != self.odd else (1,),
                                   record="explain")
                self.assertTrue(e["agrees"], d)
        [e] = self.records("explain", self.absent, statuses=(1,), record="explain")
        self.assertEqual((e["present"], e["walk"], e["taken"]), (False, None, None))

    def test_degrade(self):
        t850 = os.path.join(FIRMWARE, "sb-fujitsu-t850", "dump.bin")
        self.dumps()
        for args in (["--sweep"], ["--truncate", "67"], ["--truncate", "300"], ["--flip", "0x1c:0x00"]):
            [d] = self.records("degrade", t850, *args, record="degrade")
            acting = d["baseline"]["builtin_rows_acting"]
            self.assertEqual(acting, [{"table": "built-in", "row": 5, "ident": "FSC Primergy T850"}])
        [d] = self.records("degrade", self.odd, "--sweep", "--match", self.match_a)
        self.assertEqual(len(d["baseline"]["matches"]), 2)

    def test_audit(self):
        dumps = self.dumps()
        for args in (["--match", FLEET_MATCH, *dumps], [FIRMWARE], [self.odd, self.absent, "--match", self.match_a]):
            [a] = self.records("audit", *args, statuses=(0, 1), record="audit")
        self.assertEqual(a["machine_count"], 2)
        # The twin rows stay apart: every hit and near miss names its table and row.
        [odd] = [i for i in a["identities"] if i["present"]]
        self.assertEqual([(h["table"], h["row"], h["ident"], h["matched"]) for h in odd["hits"]],
                         [(self.match_a, 1, "twin", True), (self.match_a, 2, "twin", True)])
        t850 = os.path.join(FIRMWARE, "sb-fujitsu-t850", "dump.bin")
        [a] = self.records("audit", t850)
        self.assertEqual([h for i in a["identities"] for h in i["hits"]],
                         [{"table": "built-in", "row": 5, "ident": "FSC Primergy T850", "matched": True}])
        # --list-machines: one listed_machine record per machine and watched row.
        recs = self.records("audit", "--match", FLEET_MATCH, "--list-machines", "2:6", "--list-machines", "built-in:5",
                            *dumps, record="listed_machine")
        self.assertEqual(sorted((r["table"], r["row"], r["matched"]) for r in recs),
                         sorted([("built-in", 5, True)] + [(FLEET_MATCH, 6, True)] * 3))
        self.assertEqual({r["source"] for r in recs if r["table"] == "built-in"}, {t850})

    def test_same_fact_same_key(self):
        """One machine through every command: source, boot, ident, bios_date, log
        and present are the same values under the same keys."""
        for d in self.dumps()[:4] + [self.odd]:
            [scan] = self.records(d)
            [expl] = self.records("explain", d, statuses=(0,))
            [degr] = self.records("degrade", d, "--truncate", "0")
            base = degr["baseline"]
            for key in ("source", "boot", "ident", "bios_date", "log", "present"):
                self.assertEqual(expl[key], scan[key], f"explain {key} of {d}")
                self.assertEqual(base[key], scan[key], f"degrade baseline {key} of {d}")
            self.assertEqual(degr["source"], scan["source"])
            self.assertEqual([degr["table"]["base"], degr["table"]["len"]],
                             [scan["tables"][0]["base"], scan["tables"][0]["len"]])


class ErrorsInTheStream(JsonCase):
    """A machine that cannot be loaded keeps its place in the records, as an
    error record; the loader's warnings ride on the machine's record."""

    def test_error_records_in_order(self):
        short = self.write("short.bin", odd_machine()[:0x30])  # the table runs past the end of the file
        junk = self.write("junk.bin", b"no machine here\n")
        missing = os.path.join(self.work, "missing.bin")
        sources = [self.odd, missing, junk, short, self.absent]
        want = [("machine", self.odd), ("error", missing), ("error", junk), ("machine", short), ("machine", self.absent)]
        outputs = set()
        for jobs in ("1", "3"):
            recs = self.records("--jobs", jobs, *sources, statuses=(2,))
            self.assertEqual([(r["record"], r["source"]) for r in recs], want)
            outputs.add(json.dumps(recs))
            errors = {r["source"]: r for r in recs if r["record"] == "error"}
            self.assertEqual(errors[missing]["kind"], "input")
            self.assertTrue(errors[missing]["message"].startswith(missing + ": cannot read"), errors[missing])
            self.assertIn("not a machine image", errors[junk]["message"])
            by_source = {r["source"]: r for r in recs if r["record"] == "machine"}
            self.assertEqual(by_source[self.odd]["warnings"], [])
            [warning] = by_source[short]["warnings"]
            self.assertIn(short + ": the table", warning)
            self.assertIn("runs past the end of the file", warning)
            # The same warning on stderr as well.
            _, _, err = run("--jobs", jobs, "--json", short)
            self.assertIn(warning, err)
        self.assertEqual(len(outputs), 1, "--jobs 1 and --jobs 3 give the same records")

    def test_explain_and_degrade_keep_the_place(self):
        missing = os.path.join(self.work, "missing.bin")
        for cmd in (["explain"], ["degrade", "--truncate", "30"]):
            recs = self.records(*cmd, missing, self.odd, statuses=(2,))
            self.assertEqual([(r["record"], r["source"]) for r in recs], [("error", missing), (cmd[0], self.odd)])
        # The loader's warnings ride on explain's record as on the scan's.
        short = self.write("short.bin", odd_machine()[:0x30])
        [e] = self.records("explain", short, statuses=(0, 1))
        [warning] = e["warnings"]
        self.assertIn("runs past the end of the file", warning)


def audit_identities(a):
    return a["identities"]


if __name__ == "__main__":
    unittest.main(verbosity=2)

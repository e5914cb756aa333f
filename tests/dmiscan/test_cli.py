#!/usr/bin/env python3
"""dmiscan driven as a user drives it: sources, output forms, exit status,
bad input. Run by CTest with DMISCAN (the binary) and DMI_FIRMWARE_DIR set."""
import json
import os
import random
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from dmitest import (FIRMWARE, SCAN_KEYS, SLOT_KEYS, Tmp, dmi_ep, dump_of, expected,  # noqa: E402
                     have_firmware, items, record_bytes, run, run_json, sm3_ep, table)


def escaped_path(b):
    """A name as text output shows it: printable ASCII, \\\\, \\n, \\t, else \\xNN."""
    return b"".join(b"\\\\" if c == 0x5C else b"\\n" if c == 0x0A else b"\\t" if c == 0x09
                    else bytes([c]) if 0x20 <= c < 0x7F else b"\\x%02x" % c for c in b)


# --- real firmware ---------------------------------------------------------------

class Corpus(unittest.TestCase):
    """Every corpus item, every way it can be loaded, gives the identity its
    expected.json lists; dmidecode on the same dump agrees where comparable."""

    def setUp(self):
        if not have_firmware():
            self.skipTest(f"firmware corpus not found at {FIRMWARE}")

    def ways(self, item):
        d = os.path.join(FIRMWARE, item)
        files = os.listdir(d)
        exp = expected(item)
        ways = []
        for dump in ("dump.bin", "dump-smbios2.bin"):
            if dump in files:
                ways.append((dump, ["--dump", os.path.join(d, dump)]))
                ways.append((dump + " --efi", ["--efi", "--dump", os.path.join(d, dump)]))
                ways.append((dump + " plain", [os.path.join(d, dump)]))
        if "smbios_entry_point" in files and "DMI" in files:
            ways.append(("sysfs", ["--sysfs", d]))
            ways.append(("sysfs --efi", ["--efi", "--sysfs", d]))
            ways.append(("sysfs plain", [d]))
        tables = [f for f in files if f.startswith("table@")]
        if "fseg.bin" in files:
            mem = ["--memory", os.path.join(d, "fseg.bin") + "@0xf0000"]
            for t in tables:
                mem += ["--memory", os.path.join(d, t) + "@" + t[len("table@"):-len(".bin")]]
            ways.append(("fseg+table", mem))
        eps = [f for f in files if f.startswith("ep@")]
        if eps:
            mem = []
            for f in eps + tables:
                mem += ["--memory", os.path.join(d, f) + "@" + f.split("@")[1][:-len(".bin")]]
            by_kind = {e["kind"]: e["addr"] for e in exp["entry_points"]}
            efi = []
            if "SMBIOS3" in by_kind:
                efi += ["--efi-smbios3", by_kind["SMBIOS3"]]
            if "SMBIOS2" in by_kind:
                efi += ["--efi-smbios", by_kind["SMBIOS2"]]
            ways.append(("ep+table EFI", mem + efi))
            if "SMBIOS2" in by_kind:
                ways.append(("ep+table EFI, 2.x only", mem + ["--efi-smbios", by_kind["SMBIOS2"]]))
        return exp, ways

    def test_identity_every_way(self):
        for item in items():
            exp, ways = self.ways(item)
            self.assertTrue(ways, item)
            for name, args in ways:
                with self.subTest(item=item, way=name):
                    rc, docs, err = run_json(*args)
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(len(docs), 1)
                    doc = docs[0]
                    self.assertEqual(list(doc), SCAN_KEYS)
                    self.assertTrue(doc["present"])
                    self.assertEqual(doc["ident"], exp["ident"])
                    self.assertEqual(doc["boot"], "efi" if "EFI" in name or "--efi" in name else "legacy")
                    self.assertNotIn("DMI not present.", doc["log"])

    def test_tables_handed_out(self):
        # A legacy boot of a dump hands out the table at 0x20 with the entry point's length.
        for item in items():
            exp = expected(item)
            ep = exp["entry_points"][0]
            rc, docs, _ = run_json("--dump", os.path.join(FIRMWARE, item, "dump.bin"))
            with self.subTest(item=item):
                kind = "SMBIOSv3" if ep["kind"] == "SMBIOS3" else "DMI"
                self.assertEqual(docs[0]["tables"], [{"kind": kind, "base": 0x20, "len": ep["table_len"]}])

    def test_dmidecode_agrees(self):
        keywords = ["bios-vendor", "bios-version", "bios-release-date", "system-manufacturer",
                    "system-product-name", "system-version", "baseboard-manufacturer",
                    "baseboard-product-name", "baseboard-version"]
        for item in items():
            d = os.path.join(FIRMWARE, item)
            exp = expected(item)
            _, docs, _ = run_json("--dump", os.path.join(d, "dump.bin"))
            ours = docs[0]["ident"]
            for key, kw in zip(SLOT_KEYS, keywords):
                with self.subTest(item=item, key=key):
                    p = subprocess.run(["dmidecode", "--from-dump", os.path.join(d, "dump.bin"), "-s", kw],
                                       capture_output=True, timeout=30)
                    text = p.stdout.decode("latin-1")
                    dm = text[:-1] if text.endswith("\n") else (text or None)
                    # expected.json documents what dmidecode prints; a different dmidecode is no oracle.
                    if dm != exp["dmidecode"][key]:
                        self.skipTest(f"dmidecode prints {dm!r} for {item} {kw}, expected.json says "
                                      f"{exp['dmidecode'][key]!r}: another dmidecode version")
                    if dm is None:
                        self.assertIsNone(ours[key])
                        continue
                    # One line per structure; the first structure supplies the slot.
                    first = dm.split("\n")[0]
                    self.assertEqual(ours[key] if ours[key] is not None else "Not Specified", first)
                    # And -s gives what dmidecode -s gives for a single structure.
                    if "\n" not in dm and ours[key] is not None:
                        rc, out, _ = run("-s", kw, "--dump", os.path.join(d, "dump.bin"))
                        self.assertEqual(out.decode("latin-1"), dm + "\n")

    def test_fleet_of_the_corpus_in_one_process(self):
        dumps = [os.path.join(FIRMWARE, i, "dump.bin") for i in items()]
        rc, docs, err = run_json(*dumps)
        self.assertEqual(rc, 0, err)
        self.assertEqual([doc["source"] for doc in docs], dumps)
        for item, doc in zip(items(), docs):
            exp = expected(item)
            self.assertEqual(doc["ident"], exp["ident"], item)

    def test_corpus_directory_is_a_fleet(self):
        # Each item directory stands for its sysfs pair or its dump.bin; the README is a note.
        rc, docs, err = run_json(FIRMWARE)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(docs), len(items()))
        for item, doc in zip(items(), docs):
            self.assertTrue(doc["source"].startswith(os.path.join(FIRMWARE, item)), doc["source"])
            self.assertEqual(doc["ident"], expected(item)["ident"], item)
        self.assertIn("skipped 1 file that is not a machine: " + os.path.join(FIRMWARE, "README.md"), err)

    def test_table_past_end_of_file_warns(self):
        # The beelink dump's max_size is larger than the table it holds.
        path = os.path.join(FIRMWARE, "real-beelink-eq12", "dump.bin")
        if not os.path.exists(path):
            self.skipTest("real-beelink-eq12 not in the corpus")
        rc, out, err = run("--json", path)
        self.assertEqual(rc, 0)
        self.assertIn(path + ": the table (5809 bytes at 0x20) runs past the end of the file (4323 bytes)", err)
        self.assertEqual(len(err.strip().splitlines()), 1)

    def test_quirk_fires_and_acpi_force(self):
        path = os.path.join(FIRMWARE, "sb-fujitsu-t850", "dump.bin")
        if not os.path.exists(path):
            self.skipTest("sb-fujitsu-t850 not in the corpus")
        _, docs, _ = run_json(path)
        self.assertEqual(docs[0]["acpi"], {"force": 0, "disabled": 1, "ht": 1, "noirq": 1})
        self.assertIn("<2>FSC Primergy T850 detected: force use of acpi=ht", docs[0]["log"])
        _, docs, _ = run_json("--acpi-force", path)
        self.assertEqual(docs[0]["acpi"], {"force": 1, "disabled": 0, "ht": 0, "noirq": 0})
        self.assertIn("<2>Warning: acpi=force overrules DMI blacklist: acpi=ht", docs[0]["log"])

    def test_text_report(self):
        path = os.path.join(FIRMWARE, "real-hp-proliant-dl585-g2", "dump.bin")
        if not os.path.exists(path):
            self.skipTest("real-hp-proliant-dl585-g2 not in the corpus")
        rc, out, _ = run(path)
        text = out.decode()
        self.assertEqual(rc, 0)
        self.assertIn("  <2>DMI 2.4 present.\n", text)
        self.assertIn('  product_name     "ProLiant DL585 G2   "  (3 trailing blanks)\n', text)
        self.assertIn("  board_vendor     (empty)\n", text)
        self.assertIn("bios date: year 2008, month 9, day 27\n", text)
        self.assertIn("  DMI at 0x20, 4066 bytes\n", text)
        self.assertIn("  acpi: force 0, disabled 0, ht 0, noirq 0 (unchanged)\n", text)


# --- built machines: sources, outputs, exit status --------------------------------

class Sources(Tmp):
    def test_no_source_is_the_running_machine_never_the_sample(self):
        # test_inputs.py drives both cases through DMISCAN_SYSFS_ROOT; this is the real /sys.
        rc, out, err = run("--json")
        readable = all(os.access(f"/sys/firmware/dmi/tables/{f}", os.R_OK) for f in ("smbios_entry_point", "DMI"))
        if readable:
            self.assertEqual(json.loads(out)["source"], "/sys/firmware/dmi/tables")
            self.assertEqual(err, "")
        else:
            self.assertEqual((rc, out), (2, b""))
            self.assertEqual(len(err.splitlines()), 1)
            self.assertIn("/sys/firmware/dmi/tables", err)
            self.assertIn("or --sample)", err)
            self.assertEqual("run as root" in err, os.geteuid() != 0, err)

    def test_sample(self):
        rc, docs, err = run_json("--sample")
        self.assertEqual((rc, err), (0, ""))
        doc = docs[0]
        self.assertEqual(doc["log"], ["<2>DMI 2.8 present."])
        self.assertEqual(doc["ident"]["bios_vendor"], "Northwind Firmware Inc.")
        self.assertEqual(doc["ident"]["product_name"], "NW-4200 Workstation")
        self.assertEqual(doc["ident"]["board_version"], "1.02 ")
        self.assertEqual(doc["bios_date"], {"exists": True, "year": 2024, "month": 3, "day": 15})
        # Entry point in the F segment, the table right behind it.
        self.assertEqual(doc["tables"][0]["kind"], "DMI")
        self.assertTrue(0xF0000 <= doc["tables"][0]["base"] < 0x100000)
        _, docs, _ = run_json("--sample", "--efi")
        self.assertEqual(docs[0]["boot"], "efi")
        self.assertEqual(docs[0]["log"], ["<2>SMBIOS 2.8 present.", "<2>DMI 2.8 present."])

    def test_sysfs_pair_puts_the_table_at_its_address(self):
        tbl = table((b"Vendor", b"1.0", b"01/02/2003"), (b"Maker", b"Box", b""))
        self.write("pair/smbios_entry_point", sm3_ep(len(tbl), address=0x7FFF000))
        self.write("pair/DMI", tbl)
        rc, docs, _ = run_json("--sysfs", os.path.join(self.dir, "pair"))
        self.assertEqual(rc, 0)
        self.assertEqual(docs[0]["tables"], [{"kind": "SMBIOSv3", "base": 0x7FFF000, "len": len(tbl)}])
        self.assertEqual(docs[0]["ident"]["product_name"], "Box")
        self.assertIsNone(docs[0]["ident"]["product_version"])

    def test_efi_dump_walks_through_efi(self):
        tbl = table((b"V", b"1", b"2/3/99"), (b"S", b"P", b"R"))
        path = self.write("m.bin", dump_of(sm3_ep(len(tbl)), tbl))
        _, docs, _ = run_json("--efi", "--dump", path)
        self.assertEqual(docs[0]["boot"], "efi")
        self.assertEqual(docs[0]["log"], ["<2>SMBIOS 3.0 present."])
        self.assertEqual(docs[0]["bios_date"], {"exists": True, "year": 1999, "month": 2, "day": 3})

    def test_directory_holds_one_machine_per_entry(self):
        tbl = table((b"V", b"1", b""), (b"S", b"P", b""))
        good = dump_of(sm3_ep(len(tbl)), tbl)
        for i in range(3):
            self.write(f"fleet/m{i}.bin", good)
        self.write("fleet/README.md", b"notes beside the machines\n")
        self.write("fleet/.hidden", b"skipped")
        rc, docs, err = run_json(os.path.join(self.dir, "fleet"))
        self.assertEqual((rc, [os.path.basename(d["source"]) for d in docs]), (0, ["m0.bin", "m1.bin", "m2.bin"]))
        self.assertEqual(err, f"dmiscan: skipped 1 file that is not a machine: {self.dir}/fleet/README.md\n")
        # In a walk a file that is no machine by content is skipped; one that is a machine but
        # broken is an error for that entry, and the others still run; named alone, junk is an error.
        junk = self.write("fleet/junk.bin", b"not a machine\n")
        self.write("fleet/cut.bin", good[:10])  # shorter than its entry point
        rc, docs, err = run_json(os.path.join(self.dir, "fleet"))
        self.assertEqual((rc, [(d["record"], os.path.basename(d["source"])) for d in docs]),
                         (2, [("error", "cut.bin"), ("machine", "m0.bin"), ("machine", "m1.bin"), ("machine", "m2.bin")]))
        self.assertIn(f"dmiscan: skipped 2 files that are not machines: {self.dir}/fleet/README.md, {junk}\n", err)
        rc, docs, err = run_json(junk)
        self.assertEqual((rc, docs[0]["record"]), (2, "error"))
        self.assertIn(f"dmiscan: {junk}: not a machine image: no entry-point "
                      "anchor at offset 0, not dmidecode's text output, and not a 64 KiB F-segment image\n", err)

    def test_directory_larger_than_a_batch_comes_out_sorted_once_each(self):
        # The walk holds a bounded batch of names per pass over the directory
        # (1024): whole batches, an exact multiple and a remainder keep the order.
        tbl = table((b"V", b"1", b""), (b"S", b"P", b""))
        first = self.write("fleet/seed.bin", dump_of(sm3_ep(len(tbl)), tbl))
        rng = random.Random(7)
        names = {"seed.bin"}
        while len(names) < 2048:
            name = "".join(rng.choice("ab0Z-_") for _ in range(rng.randint(1, 12))) + ".bin"
            if name not in names:
                os.link(first, os.path.join(self.dir, "fleet", name))
                names.add(name)
        fleet = os.path.join(self.dir, "fleet")
        for extra in ((), ("0.bin", "zzz.bin", "b-.bin")):
            for name in extra:
                if name not in names:
                    os.link(first, os.path.join(fleet, name))
                    names.add(name)
            rc, docs, err = run_json(fleet)
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual([os.path.basename(d["source"]) for d in docs], sorted(names, key=os.fsencode))

    def test_large_fleet_in_one_process(self):
        # Each machine gets a fresh module: alternate machines that find a table and machines that do not.
        tbl = table((b"V", b"1", b""), (b"S", b"P", b""))
        good = self.write("good.bin", dump_of(sm3_ep(len(tbl)), tbl))
        bad = bytearray(dump_of(sm3_ep(len(tbl)), tbl))
        bad[5] ^= 1
        bad = self.write("bad.bin", bytes(bad))
        args = [good, bad] * 400
        rc, docs, err = run_json(*args)
        self.assertEqual((rc, err), (1, ""))
        self.assertEqual(len(docs), 800)
        for i, doc in enumerate(docs):
            self.assertEqual(doc["present"], i % 2 == 0)
            self.assertEqual(doc["ident"]["sys_vendor"], "S" if i % 2 == 0 else None)
            self.assertEqual(doc["tables"] != [], i % 2 == 0)

    def test_fseg_image_as_plain_argument(self):
        tbl = table((b"V", b"1", b""), (b"S", b"P", b""))
        fseg = bytearray(0x10000)
        ep = dmi_ep(len(tbl), 3, address=0xF8000)
        fseg[0x100:0x100 + len(ep)] = ep
        fseg[0x8000:0x8000 + len(tbl)] = tbl
        rc, docs, _ = run_json(self.write("fseg.img", bytes(fseg)))
        self.assertEqual(rc, 0)
        self.assertEqual(docs[0]["log"], ["<2>DMI 2.7 present."])
        self.assertEqual(docs[0]["tables"], [{"kind": "DMI", "base": 0xF8000, "len": len(tbl)}])


class Outputs(Tmp):
    def machine(self, bios=(b"Intel Corp.", b"1.0", b"03/15/2024"), system=(b"S", b"S4030CDT/4.3", b""),
                board=(b"Intel Corporation", b"DX58SO", b"")):
        tbl = table(bios, system, board)
        return self.write("m.bin", dump_of(sm3_ep(len(tbl)), tbl))

    def test_json_keys_and_host_changes(self):
        path = self.machine()
        rc, docs, _ = run_json("--lpc", "8086:3a16", "--lpc-reg40", "0x501", "--smi-ctl", "0x20009", path)
        doc = docs[0]
        self.assertEqual(list(doc), SCAN_KEYS)
        self.assertEqual(list(doc["ident"]), SLOT_KEYS)
        self.assertEqual(list(doc["acpi"]), ["force", "disabled", "ht", "noirq"])
        self.assertEqual(doc["io"], [{"op": "in", "port": 0x530, "value": 0x20009},
                                     {"op": "out", "port": 0x530, "value": 0x1}])
        # Toshiba rows: keyboard warning, then the trampoline flag.
        self.assertTrue(doc["log"][1].startswith("<1>Toshiba with broken keyboard detected."))
        self.assertEqual(doc["video_flags"], 2)
        # A chipset the workaround does not cover is left alone.
        _, docs, _ = run_json("--lpc", "8086:3a15", "--smi-ctl", "0x20009", path)
        self.assertEqual(docs[0]["io"], [])

    def test_bytes_that_are_not_ascii_in_json_and_text(self):
        tbl = table((b"Caf\xe9 BIOS", b"v\x01", b""), (b"Soci\xc3\xa9t\xc3\xa9", b"P", b""))
        path = self.write("m.bin", dump_of(sm3_ep(len(tbl)), tbl))
        rc, out, _ = run("--json", path)
        doc = json.loads(out)
        # Valid UTF-8 is its text; another byte is U+F700 plus the byte; both come back as bytes.
        self.assertEqual(doc["ident"]["sys_vendor"], "Soci\u00e9t\u00e9")
        self.assertEqual(doc["inventory"]["system-manufacturer"], ["Soci\u00e9t\u00e9"])
        self.assertEqual(doc["ident"]["bios_vendor"], "Caf\uf7e9 BIOS")
        self.assertEqual(record_bytes(doc["ident"]["bios_vendor"]), b"Caf\xe9 BIOS")
        self.assertEqual(record_bytes(doc["ident"]["bios_version"]), b"v\x01")
        # -s: a slot's UTF-8 text as it is, other bytes escaped; dmidecode's keyword as dmidecode prints it.
        self.assertEqual(run("-s", "sys_vendor", path)[1], "Soci\u00e9t\u00e9\n".encode())
        self.assertEqual(run("-s", "system-manufacturer", path)[1], b"Soci..t..\n")
        rc, out, _ = run(path)
        self.assertIn(b'bios_vendor      "Caf\\xe9 BIOS"', out)
        # -s with a slot name: one line per machine, escaped as the text is; over a fleet the source too.
        rc, out, _ = run("-s", "bios_vendor", path)
        self.assertEqual(out, b"Caf\\xe9 BIOS\n")
        # A dmidecode keyword prints what dmidecode prints: '.' for such bytes.
        rc, out, _ = run("-s", "bios-vendor", path)
        self.assertEqual(out, b"Caf. BIOS\n")
        tbl = table((b"two\nlines\x1b[2J\\", b"", b""), (b"S", b"P", b""))
        odd = os.path.join(os.fsencode(self.dir), b"tab\tnl\n.bin")
        with open(odd, "wb") as f:
            f.write(dump_of(sm3_ep(len(tbl)), tbl))
        rc, out, _ = run("-s", "bios_vendor", odd, path)
        self.assertEqual(out, escaped_path(odd) + b"\ttwo\\nlines\\x1b[2J\\\\\n" + os.fsencode(path) + b"\tCaf\\xe9 BIOS\n")
        rc, out, _ = run("-s", "bios-vendor", odd, path)
        self.assertEqual(out, escaped_path(odd) + b"\ttwo.lines.[2J\\\n" + os.fsencode(path) + b"\tCaf. BIOS\n")

    def test_text_escapes_names_and_idents_json_keeps_their_bytes(self):
        # No byte of a file name or a --match ident reaches the terminal raw;
        # JSON's source carries the name's bytes one character each, so names round-trip.
        def escaped(b):
            out = b""
            for c in b:
                if c == 0x5C:
                    out += b"\\\\"
                elif c == 0x0A:
                    out += b"\\n"
                elif c == 0x09:
                    out += b"\\t"
                elif 0x20 <= c < 0x7F:
                    out += bytes([c])
                else:
                    out += b"\\x%02x" % c
            return out

        tbl = table((b"V", b"1", b""), (b"S", b"P", b""))
        data = dump_of(sm3_ep(len(tbl)), tbl)
        rows = self.write("rows.txt", b'"bell\\x07 \\x1b[31mred\\x9b" sys_vendor=S\n')
        names = [b"esc\x1b[2J\x1b]0;pwned\x07.bin", b"caf\xc3\xa9.bin", b"caf\xe9.bin", b"tab\tnl\nback\\slash\x7f.bin"]
        sources = []
        for name in names:
            path = os.path.join(os.fsencode(self.dir), name)
            with open(path, "wb") as f:
                f.write(data)
            rc, out, _ = run("--match", rows, path)
            self.assertEqual(rc, 0, name)
            self.assertEqual(out.split(b"\n")[0], escaped(path) + b" (legacy boot)")
            self.assertIn(b"matches:\n  bell\\x07 \\x1b[31mred\\x9b\n", out)
            self.assertTrue(all(0x20 <= c < 0x7F or c == 0x0A for c in out), out)
            for command in (["explain"], ["degrade", "--truncate", "8"]):
                rc, out, err = run(*command, path)
                self.assertIn(escaped(path), out, command)
                self.assertTrue(all(0x20 <= c < 0x7F or c == 0x0A for c in out + err.encode()), (command, out, err))
            rc, docs, _ = run_json("--match", rows, path)
            self.assertEqual(record_bytes(docs[0]["source"]), path, name)
            sources.append(docs[0]["source"])
        self.assertEqual(len(set(sources)), len(names))

    def test_string_keyword(self):
        path = self.machine()
        for kw, want in [("bios-vendor", b"Intel Corp.\n"), ("system-product-name", b"S4030CDT/4.3\n"),
                         ("baseboard-product-name", b"DX58SO\n"), ("system-version", b"Not Specified\n"),
                         ("product_version", b"\n")]:
            rc, out, _ = run("-s", kw, path)
            self.assertEqual((rc, out), (0, want), kw)

    def test_trace_shows_a_refused_mapping(self):
        # A table longer than the host maps at once: the walk fails, the trace shows why.
        tbl = table((b"V", b"1", b""), (b"S", b"P", b""))
        path = self.write("m.bin", dump_of(sm3_ep(len(tbl), max_size=0x8000000), tbl))
        rc, out, err = run("--trace", path)
        text = out.decode()
        self.assertEqual(rc, 1)
        self.assertIn("  <2>DMI not present.\n", text)
        self.assertIn("  map    0x20 134217728 bytes  REFUSED\n", text)
        self.assertIn("  mark   end_boot\n", text)
        rc, docs, _ = run_json(path)
        self.assertFalse(docs[0]["present"])

    def test_match_file(self):
        path = self.machine()
        m = self.write("rows.txt", b"# my rows\n"
                                   b"\n"
                                   b"\"Toshiba 4030\" product_name=S4030CDT\n"
                                   b"no-such DMI_BOARD_NAME=\"DX58SX\"\n"
                                   b"every-machine\n"
                                   b"intel baseboard-manufacturer=\"Intel\" baseboard-product-name=\"X58\" bios_vendor=\"\"  # comment\n"
                                   b"empty-slot system-version=\"\"\n")
        rc, docs, _ = run_json("--match", m, path)
        # Rows are counted without the comment and blank lines.
        self.assertEqual(docs[0]["matches"], [{"table": m, "row": 1, "ident": "Toshiba 4030"},
                                              {"table": m, "row": 3, "ident": "every-machine"},
                                              {"table": m, "row": 4, "ident": "intel"}])
        rc, out, _ = run("--match", m, path)
        self.assertIn("matches:\n  Toshiba 4030\n  every-machine\n  intel\n", out.decode())

    def test_exit_status_is_the_highest(self):
        path = self.machine()
        bad = self.write("bad.bin", b"_SM3_" + bytes(19) + bytes(40))
        self.assertEqual(run(path)[0], 0)
        self.assertEqual(run(bad)[0], 1)
        self.assertEqual(run(path, bad)[0], 1)
        self.assertEqual(run(path, bad, os.path.join(self.dir, "missing"))[0], 2)

    def test_help_and_usage_errors(self):
        rc, out, err = run("--help")
        self.assertEqual(rc, 0)
        for word in ("--dump", "--sysfs", "--memory", "--match", "--efi-smbios3", "-s/--string", "Exit status",
                     "Examples:"):
            self.assertIn(word, out.decode())
        for args in (["--bogus"], ["--dump"], ["-s", "no-such-keyword"], ["--json", "-s", "bios-vendor"],
                     ["--trace", "--json"], ["--efi-smbios", "0x1000", "--sample"], ["--smi-ctl", "1"]):
            rc, out, err = run(*args)
            self.assertEqual((rc, out), (2, b""), args)
            self.assertEqual(len(err.splitlines()), 1, args)


class BadInput(Tmp):
    """Each: one line on stderr naming the file, exit status 2, nothing on stdout."""

    def check(self, args, names, problem):
        rc, out, err = run(*args, timeout=20)
        self.assertEqual(rc, 2, err)
        self.assertEqual(out, b"")
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertIn(names, lines[0])
        self.assertIn(problem, lines[0])

    def test_matrix(self):
        tbl = table((b"V", b"1", b""), (b"S", b"P", b""))
        d = self.dir
        empty = self.write("empty.bin", b"")
        short = self.write("short.bin", b"_SM3_\x00\x18\x03")
        long_len = self.write("longlen.bin", sm3_ep(len(tbl), length=0x40)[:24])
        os.mkdir(os.path.join(d, "fifodir"))
        os.mkfifo(os.path.join(d, "fifodir", "fifo"))
        os.mkdir(os.path.join(d, "emptydir"))
        os.symlink("loop", os.path.join(d, "loop"))
        img = self.write("img.bin", b"\x01\x02")
        other = self.write("other.bin", b"\x03\x04")
        self.write("nopair/DMI", tbl)
        huge = self.write("huge.bin", b"")
        os.truncate(huge, 300 << 20)  # sparse: costs no disk
        sock_path = os.path.join(d, "sock")
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(sock_path)  # cannot be opened at all: refused by type
        cases = [
            (["--dump", sock_path], sock_path, "is a socket, not a file or a stream"),
            ([sock_path], sock_path, "is a socket, not a file or a stream"),
            (["--dump", empty], empty, "empty file"),
            (["--dump", huge], huge, "larger than 256 MiB"),
            ([empty], empty, "empty file"),
            (["--dump", short], short, "shorter than its SMBIOS 3 entry point"),
            (["--dump", long_len], long_len, "entry point length 64 runs past the end of the file"),
            (["--dump", d], d, "is a directory"),
            ([os.path.join(d, "emptydir")], "emptydir", "a directory holding no machine"),
            (["--sysfs", os.path.join(d, "nopair")], "nopair", "without smbios_entry_point and DMI"),
            # A FIFO inside a directory is refused by type; named alone it is read (test_inputs.py).
            ([os.path.join(d, "fifodir")], "fifodir/fifo", "is a FIFO inside a directory"),
            (["--dump", "/dev/null"], "/dev/null", "empty file"),
            (["--dump", os.path.join(d, "loop")], "loop", "cannot read"),
            (["--dump", os.path.join(d, "missing.bin")], "missing.bin", "No such file"),
            (["--memory", img + "@0xZZ"], img, "is not a number"),
            (["--memory", img + "@0x10000000000000000"], img, "does not fit in 64 bits"),
            (["--memory", img + "@0xffffffffffffffff"], img, "run past the end of the physical address space"),
            (["--memory", img + "@0x1000", "--memory", other + "@0x1001"], other, "overlaps"),
        ]
        for args, names, problem in cases:
            with self.subTest(args=args):
                self.check(args, names, problem)

    def test_unreadable_file(self):
        path = self.write("secret.bin", b"_DMI_")
        os.chmod(path, 0)
        if os.access(path, os.R_OK):
            # Root reads it anyway; test_matrix covers an entry that cannot be read (a symlink loop).
            self.skipTest("running as root: a mode-0 file is still readable")
        self.check(["--dump", path], path, "Permission denied")

    def test_same_bytes_twice_are_no_overlap(self):
        a = self.write("a.bin", b"\x01\x02\x03\x04")
        b = self.write("b.bin", b"\x03\x04\x05")
        rc, out, err = run("--json", "--memory", a + "@0x1000", "--memory", b + "@0x1002")
        self.assertEqual(rc, 1, err)  # no entry point anywhere: the module says so

    def test_sysfs_table_address_overflows(self):
        self.write("pair/smbios_entry_point", sm3_ep(16, address=0xFFFFFFFFFFFFFFF8))
        self.write("pair/DMI", bytes(16))
        self.check(["--sysfs", os.path.join(self.dir, "pair")], "pair/DMI",
                   "run past the end of the physical address space")

    def test_match_file_syntax_error_names_the_line(self):
        tbl = table((b"V", b"1", b""), (b"S", b"P", b""))
        path = self.write("m.bin", dump_of(sm3_ep(len(tbl)), tbl))
        for text, line, problem in [
            (b"ok\n\"open quote\n", 2, "unterminated quoted string"),
            (b"# c\n\nrow nosuch=1\n", 3, "unknown slot 'nosuch'"),
            (b"row a=1 product_name=x\n", 1, "unknown slot 'a'"),
            (b"row bios_vendor=a bios_vendor=b bios_vendor=c bios_vendor=d bios_vendor=e\n", 1, "more than four"),
            (b"row\nrow2 product_name\n", 2, "expected SLOT=TEXT"),
            (b"row product_name=\n", 1, "empty text"),
        ]:
            with self.subTest(text=text):
                m = self.write("rows.txt", text)
                self.check(["--match", m, path], f"{m}:{line}:", problem)

    def test_match_file_is_read_as_plain_text(self):
        # A machine may come compressed; a match file never is unpacked.
        import gzip
        import lzma
        tbl = table((b"V", b"1", b""), (b"S", b"P", b""))
        path = self.write("m.bin", dump_of(sm3_ep(len(tbl)), tbl))
        rows = b"row product_name=P\n"
        self.assertEqual(run("--match", self.write("rows.txt", rows), path)[0], 0)
        for packed in (gzip.compress(rows), lzma.compress(rows)):
            with self.subTest(magic=packed[:2]):
                m = self.write("rows.txt", packed)
                self.check(["--match", m, path], m, "a match file is read as plain text")

    def test_damaged_entry_point_is_output_not_error(self):
        tbl = table((b"V", b"1", b""), (b"S", b"P", b""))
        ep = bytearray(sm3_ep(len(tbl)))
        ep[5] ^= 0xFF  # checksum
        rc, docs, err = run_json(self.write("m.bin", dump_of(bytes(ep), tbl)))
        self.assertEqual((rc, err), (1, ""))
        self.assertEqual(docs[0]["log"], ["<2>DMI not present."])
        self.assertEqual(docs[0]["ident"], dict.fromkeys(SLOT_KEYS))


if __name__ == "__main__":
    unittest.main(verbosity=2)

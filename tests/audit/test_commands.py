#!/usr/bin/env python3
"""dmiscan audit, explain and degrade as a user drives them: the corpus, a
machine that ends in "DMI not present", a sweep, and bad input."""
import atexit
import glob
import json
import os
import pty
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from dmitest import (DMISCAN, FIRMWARE as CORPUS, dump_of, have_firmware, slurp, sm3_ep, structure,  # noqa: E402
                     write_file)

MATCH = os.environ["AUDIT_MATCH_FILE"]
REPORTS = os.environ.get("DMI_TEXT_REPORTS_DIR", "")
REPORTS_MATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "text-reports.match")


def scratch(prefix):
    """A directory of this run's files, removed when the run ends however it ends."""
    work = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, work, True)
    return work


def stderr_on_terminal(*args):
    """What dmiscan ARGS writes to stderr when stderr is a terminal (stdout discarded)."""
    master, slave = pty.openpty()
    p = subprocess.Popen([DMISCAN, *args], stdout=subprocess.DEVNULL, stderr=slave, stdin=subprocess.DEVNULL)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    p.wait(timeout=60)
    os.close(master)
    return seen.decode("latin-1")


def run(*args):
    return subprocess.run([DMISCAN] + list(args), capture_output=True, text=True, timeout=300)


def sm3_dump(structures):
    """A dump with an SMBIOS 3.2 entry point and these structures."""
    table = b"".join(structures)
    return dump_of(sm3_ep(len(table), minor=2), table)


class Commands(unittest.TestCase):
    """audit, explain, degrade and export-c on the corpus, built machines and bad input."""

    def check(self, cond, what, r=None):
        """One check as a subtest of its own, so a run reports every check that failed."""
        with self.subTest(what):
            extra = f"\n  rc={r.returncode}\n  stdout: {r.stdout[-1500:]}\n  stderr: {r.stderr[-800:]}" if r else ""
            self.assertTrue(cond, what + extra)

    def test_bad_input(self):
        work = scratch("audit-cli-")
        missing = os.path.join(work, "no-such.bin")
        for cmd in (["explain", missing], ["degrade", missing, "--sweep"], ["audit", missing]):
            r = run(*cmd)
            self.check(r.returncode == 2 and missing in r.stderr, f"{cmd[0]}: a missing file gives 2 and is named", r)
        junk = os.path.join(work, "junk.bin")
        write_file(junk, b"not firmware")
        r = run("explain", junk)
        self.check(r.returncode == 2 and junk in r.stderr, "explain: a file that is no machine gives 2", r)
        bad_match = os.path.join(work, "bad.match")
        write_file(bad_match, 'ok product_name=x\nbroken nosuchslot=1\n')
        r = run("audit", "--match", bad_match, "--sample")
        self.check(r.returncode == 2 and bad_match + ":2" in r.stderr, "audit: a bad --match line is named FILE:LINE", r)
        r = run("degrade", "--sample")
        self.check(r.returncode == 2 and "exactly one of" in r.stderr, "degrade without a mode is a usage error", r)
        r = run("degrade", "--sample", "--flip", "999999")
        self.check(r.returncode == 2 and "past the table" in r.stderr and r.stdout == "",
              "degrade --flip past the table: an error before anything is written", r)
        r = run("degrade", "--sample", "--truncate", "999999")
        self.check(r.returncode == 2 and "the table is only" in r.stderr and r.stdout == "",
              "degrade --truncate past the table: an error before anything is written", r)
        # The host options mean the same here as for plain dmiscan.
        for cmd in ("explain", "audit"):
            r = run(cmd, "--efi-smbios", "0x1000", "--sample")
            self.check(r.returncode == 2 and "inside --memory images" in r.stderr and r.stdout == "",
                  f"{cmd}: --efi-smbios without --memory is refused as dmiscan refuses it", r)
        r = run("audit", "--bogus", "--sample")
        self.check(r.returncode == 2 and "--bogus" in r.stderr, "audit: an unknown option", r)
        for cmd in ("audit", "explain", "degrade"):
            r = run(cmd, "--help")
            self.check(r.returncode == 0 and f"usage: dmiscan {cmd}" in r.stdout, f"{cmd} --help", r)
        r = run("--help")
        self.check(all(c in r.stdout for c in ("audit", "explain", "degrade")), "dmiscan --help lists the commands", r)

    def test_corpus(self):
        if not have_firmware():
            self.skipTest(f"firmware corpus not found at {CORPUS}")
        dumps = sorted(glob.glob(os.path.join(CORPUS, "*", "dump.bin")))
        for d in dumps:
            for extra in ([], ["--efi"]):
                r = run("explain", *extra, d)
                self.check(r.returncode == 0 and "agreement:" in r.stdout and "<- taken" in r.stdout,
                      f"explain {' '.join(extra)} {d}", r)
        r = run("explain", "--json", os.path.join(CORPUS, "sb-q35-ep64", "dump.bin"))
        j = json.loads(r.stdout)
        self.check(j["agrees"] and j["walk"]["stop"] == "end-of-table" and j["candidates"][j["taken"] - 1]["kind"] == "_SM3_",
              "explain --json of the SMBIOS 3 SeaBIOS machine", r)

        # The Lenovo dump with its embedded _DMI_ checksum broken: no candidate, "DMI not present".
        work = scratch("audit-cli-")
        b = bytearray(slurp(os.path.join(CORPUS, "real-lenovo-thinkpad-t61p", "dump.bin")))
        b[0x15] ^= 1
        bad = os.path.join(work, "lenovo-bad-checksum.bin")
        write_file(bad, bytes(b))
        r = run("explain", bad)
        self.check(r.returncode == 1 and "FAIL checksum" in r.stdout and "DMI not present" in r.stdout
              and "no valid entry point" in r.stdout and "agreement:" in r.stdout, "explain of a machine without DMI", r)

        r = run("audit", "--match", MATCH, "--json", *dumps)
        self.check(r.returncode == 0, "audit of the corpus", r)
        a = json.loads(r.stdout)
        user = {row["ident"]: row for row in a["tables"][1]["rows"]}
        self.check(a["machine_count"] == len(dumps), "every dump audited", r)
        self.check(user["Contoso Orion 9000"]["dead"] and user["AMI firmware"]["broad"], "dead and broad rows in --json", r)
        self.check(sorted(n["kind"] for n in a["near_misses"]) == ["blanks", "case", "sibling-slot"]
              and all(n["machine_count"] == 1 and len(a["identities"][n["identity"] - 1]["example_sources"]) == 1
                      for n in a["near_misses"]),
              "near misses in --json", r)
        self.check(a["identity_count"] == len(dumps) and sum(i["machine_count"] for i in a["identities"]) == len(dumps),
              "one identity per corpus machine", r)
        r = run("audit", "--json", CORPUS)
        self.check(r.returncode == 0 and json.loads(r.stdout)["machine_count"] == len(dumps) and "README.md" in r.stderr,
              "audit of the corpus directory: one machine per item, the README skipped with a note", r)
        r = run("explain", os.path.join(CORPUS, "sb-q35-ep64"))
        self.check(r.returncode == 0 and "sb-q35-ep64/dump.bin" in r.stdout, "explain of a corpus item directory", r)
        r = run("audit", "--match", MATCH, *dumps)
        self.check("near misses: 3" in r.stdout and "dead rows: 2 3 4 7" in r.stdout, "audit text summary", r)

        # --list-machines: every source a row matched or nearly matched, one line each.
        qemu = sorted(d for d in dumps if os.path.basename(os.path.dirname(d)) in ("ovmf-q35-ep64", "sb-pc-default", "sb-q35-ep64"))
        r = run("audit", "--match", MATCH, "--list-machines", "2:6", "--list-machines", MATCH + ":4",
                "--list-machines", "built-in:5", *dumps)
        lines = [l.split("\t") for l in r.stdout.splitlines()]
        self.check(r.returncode == 0 and sorted(l[2] for l in lines if l[0] == MATCH + ":6" and l[1] == "matched") == qemu
              and [l[1:] for l in lines if l[0] == MATCH + ":4"] == [["near sibling-slot", os.path.join(CORPUS, "real-dell-poweredge-r630", "dump.bin")]]
              and [l[2] for l in lines if l[0] == "built-in:5"] == [os.path.join(CORPUS, "sb-fujitsu-t850", "dump.bin")]
              and len(lines) == 5, "--list-machines streams the rows' machines", r)
        r = run("audit", "--match", MATCH, "--json", "--list-machines", "2:2", *dumps)
        j = [json.loads(l) for l in r.stdout.splitlines()]
        self.check(r.returncode == 0 and len(j) == 1 and j[0]["near"] == "blanks" and j[0]["row"] == 2 and j[0]["table"] == MATCH
              and j[0]["ident"] == "HP ProLiant DL580 G5",
              "--list-machines --json", r)
        for wanted in ("3:1", "2:8", "2", "nosuch.match:1", "built-in:0", ":1"):
            r = run("audit", "--match", MATCH, "--list-machines", wanted, dumps[0])
            self.check(r.returncode == 2 and "--list-machines" in r.stderr and r.stdout == "", f"--list-machines {wanted} is refused", r)

        t850 = os.path.join(CORPUS, "sb-fujitsu-t850", "dump.bin")
        r = run("degrade", t850, "--sweep")
        self.check(r.returncode == 1 and "first cut that changes the identity or the workarounds" in r.stdout
              and "FSC Primergy T850" in r.stdout and "no longer acts" in r.stdout, "degrade --sweep of the FSC machine", r)
        r = run("degrade", t850, "--truncate", "300")
        self.check(r.returncode == 0 and "unchanged" in r.stdout, "a cut after the identity structures changes nothing", r)
        r = run("degrade", t850, "--flip", "0x1c:0x00")
        self.check(r.returncode == 1, "a flipped identity byte changes the outcome", r)
        r = run("degrade", "--json", t850, "--sweep")
        j = json.loads(r.stdout)
        self.check(j["first_change"] is not None and j["sweep"][0]["cut"] > j["first_change"]["cut"] - 1, "degrade --json sweep", r)

    def test_html_output(self):
        """--html FILE: checked before the audit, written beside FILE and renamed over it at the end."""
        if not have_firmware():
            self.skipTest(f"firmware corpus not found at {CORPUS}")
        work = tempfile.mkdtemp(prefix="audit-html-")
        dump = os.path.join(CORPUS, "sb-fujitsu-t850", "dump.bin")
        victim = os.path.join(work, "victim")
        write_file(victim, "keep me")
        link = os.path.join(work, "link.html")
        os.symlink(victim, link)
        fifo = os.path.join(work, "fifo.html")
        os.mkfifo(fifo)
        own = os.path.join(work, "own.bin")
        shutil.copy(dump, own)
        fleet = os.path.join(work, "fleet")
        os.mkdir(fleet)
        shutil.copy(dump, os.path.join(fleet, "a.bin"))
        refused = [
            (link, [dump], "symbolic link"),
            (fifo, [dump], "FIFO"),
            ("/dev/null", [dump], "device"),
            (own, [own], "one of the machines"),
            (os.path.join(fleet, "report.html"), [fleet], "inside"),
            (os.path.join(work, "no-such-dir", "x.html"), [dump], "no-such-dir"),
            (fleet, [dump], "directory"),
        ]
        for page, sources, why in refused:
            before = sorted(os.listdir(work)), sorted(os.listdir(fleet))
            r = subprocess.run([DMISCAN, "audit", "--html", page] + sources, capture_output=True, text=True, timeout=20)
            self.check(r.returncode == 2 and why in r.stderr and page in r.stderr and r.stdout == "",
                  f"--html {page}: refused ({why}) before any machine is read", r)
            self.check((sorted(os.listdir(work)), sorted(os.listdir(fleet))) == before, f"--html {page}: nothing created", r)
        self.check(slurp(victim, "r") == "keep me" and slurp(own) == slurp(dump),
              "the link's target and the input are untouched")

        # An existing regular file is replaced whole; its permission bits are kept.
        page = os.path.join(work, "page.html")
        write_file(page, "old page")
        os.chmod(page, 0o640)
        r = run("audit", "--html", page, dump)
        self.check(r.returncode == 0 and slurp(page, "r").startswith("<!doctype html>") and os.stat(page).st_mode & 0o777 == 0o640,
              "an existing page is replaced, its mode kept", r)
        self.check(not [f for f in os.listdir(work) if f.startswith(".page.html")], "no temporary file is left behind")

        # A file-size limit below the page's size (a table of 2,000 rows makes a
        # page past 64 KiB, which the simulated machine's own files stay under):
        # the write fails, the old page stays, nothing is left behind.
        rows = os.path.join(work, "rows.match")
        write_file(rows, "".join(f'"row {i} of a long table" sys_vendor="Vendor {i}" product_name="Model {i}"\n'
                                      for i in range(2000)))
        write_file(page, "old page")
        r = subprocess.run([DMISCAN, "audit", "--match", rows, "--html", page, dump], capture_output=True, text=True,
                           timeout=60, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536)))
        self.check(r.returncode == 2 and "the page was not written" in r.stderr and "old file is as it was" in r.stderr,
              "a failed write is an error naming the page", r)
        self.check(slurp(page, "r") == "old page" and not [f for f in os.listdir(work) if f.startswith(".page.html")],
              "a failed write leaves the old page and no temporary file", r)

        # SIGTERM during an audit: no page, no temporary file. The last source is
        # a FIFO held open here, so the audit is still reading when the signal
        # comes, however fast the machines before it went.
        big = os.path.join(work, "big")
        os.mkdir(big)
        for i in range(2000):
            os.link(own, os.path.join(big, f"m{i:05}.bin"))
        fifo = os.path.join(work, "still-writing")
        os.mkfifo(fifo)
        out = os.path.join(work, "term.html")
        p = subprocess.Popen([DMISCAN, "audit", "--html", out, big, fifo], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        writer = os.open(fifo, os.O_WRONLY)  # opens once the audit reads it
        time.sleep(0.2)
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=120)
        os.close(writer)
        self.check(p.returncode == -signal.SIGTERM, f"the audit ended before SIGTERM (exit {p.returncode})")
        self.check(not os.path.exists(out) and not [f for f in os.listdir(work) if f.startswith(".term.html")],
              "SIGTERM during the audit leaves nothing")
        shutil.rmtree(work, ignore_errors=True)

    def test_degrade_sweep(self):
        work = tempfile.mkdtemp(prefix="audit-sweep-")
        bios = structure(0, 0, bytes([1, 2, 0, 0, 3, 0, 0, 0]), [b"Acme", b"1.0", b"01/02/2003"])
        system = structure(1, 1, bytes([1, 2, 3, 0]), [b"FUJITSU SIEMENS", b"PRIMERGY T850", b"1"])
        board = structure(2, 2, bytes([1, 2, 0]), [b"Acme Boards", b"B1"])
        oem = [structure(11, 10 + i, bytes([1]), [b"oem %d" % i]) for i in range(6)]
        end = structure(127, 0xFFFE, b"", [])

        # The sweep boots the ends of each run of cuts that loses no identity
        # structure: every cut it reports must read as --truncate at that cut does.
        mixed = os.path.join(work, "mixed.bin")
        write_file(mixed, sm3_dump([oem[0], bios, oem[1], oem[2], system, oem[3], board, oem[4], oem[5], end]))
        r = run("degrade", "--json", mixed, "--sweep")
        sweep = json.loads(r.stdout)["sweep"]
        self.check(len(sweep) == 10, f"one cut per structure boundary: {len(sweep)}", r)
        for cut in sweep:
            t = run("degrade", "--json", mixed, "--truncate", str(cut["cut"]))
            single = json.loads(t.stdout)
            slots = sum(v is not None for v in single["damaged"]["ident"].values())
            self.check(slots == cut["identity_slots"] and bool(single["changes"]) == bool(cut["changes"])
                  and single["changes"] == cut["changes"], f"sweep cut {cut['cut']} reads as --truncate {cut['cut']}", t)

        # An empty table: nothing to cut, and nothing partial.
        empty = os.path.join(work, "empty.bin")
        write_file(empty, sm3_dump([]))
        r = run("degrade", empty, "--sweep")
        self.check(r.returncode == 0 and "nothing to cut" in r.stdout and r.stderr == "", "a sweep over an empty table", r)
        r = run("degrade", "--json", empty, "--sweep")
        self.check(r.returncode == 0 and json.loads(r.stdout)["sweep"] == [], "a sweep over an empty table, --json", r)

        # 64,000 structures: the sweep finishes and names the cut that loses the system structure.
        big = os.path.join(work, "big.bin")
        many = [structure(11, 100 + i, bytes([1]), [b"oem %d" % i]) for i in range(64000)]
        write_file(big, sm3_dump([bios, system] + many + [end]))
        t0 = time.monotonic()
        r = run("degrade", big, "--sweep")
        secs = time.monotonic() - t0
        self.check(r.returncode == 1 and "sweep: 64003 cuts" in r.stdout
              and f"first cut that changes the identity or the workarounds: {len(bios)} bytes" in r.stdout,
              "a sweep over 64,000 structures", r)
        print(f"degrade --sweep over 64,000 structures: {secs:.2f} s")

        # On a terminal the sweep shows its boots, and clears the line.
        text = stderr_on_terminal("degrade", big, "--sweep")
        self.check("boots, cut" in text and text.endswith("\r\x1b[K"), f"the sweep's progress on a terminal: {text[-120:]!r}")
        shutil.rmtree(work, ignore_errors=True)

    def test_export_c(self):
        r = run("export-c", "--help")
        self.check(r.returncode == 0 and "usage: dmiscan export-c" in r.stdout, "export-c --help", r)
        for args, why in ((["export-c"], "no table given"), (["export-c", "--match", MATCH, "--name", "1x"], "not a C identifier"),
                          (["export-c", "--match", MATCH, "--match", MATCH, "--name", "t"], "--name names one array"),
                          (["export-c", "--match", "/no/such.match"], "/no/such.match")):
            r = run(*args)
            self.check(r.returncode == 2 and why in r.stderr and r.stdout == "", f"export-c {' '.join(args[1:])}: {why}", r)
        r = run("export-c", "--match", MATCH, "--match", MATCH)
        self.check(r.returncode == 0 and "fleet_dmi_table[]" in r.stdout and "fleet_dmi_table_2[]" in r.stdout
              and r.stdout.count("{ .ident = NULL }") == 2, "two tables of one name get two arrays", r)
        cc = shutil.which("cc") or shutil.which("gcc")
        if cc:
            work = tempfile.mkdtemp(prefix="audit-export-")
            src = os.path.join(work, "t.c")
            write_file(src, '#include "dmi.h"\n' + r.stdout +
                                 "const struct dmi_system_id *t(void) { return fleet_dmi_table_2; }\n"
                                 "const struct dmi_system_id *u(void) { return fleet_dmi_table; }\n")
            include = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include")
            c = subprocess.run([cc, "-std=c11", "-pedantic", "-Wall", "-Wextra", "-Werror", "-I", include, "-c", src, "-o",
                                os.path.join(work, "t.o")], capture_output=True, text=True)
            self.check(c.returncode == 0, f"export-c output compiles as C11: {c.stderr}")
            shutil.rmtree(work, ignore_errors=True)

    def test_warnings_and_progress(self):
        if not have_firmware():
            self.skipTest(f"firmware corpus not found at {CORPUS}")
        short = os.path.join(CORPUS, "real-beelink-eq12", "dump.bin")  # its table runs past the end of the file
        scan = run(short)
        audit = run("audit", short)
        warning = [l for l in scan.stderr.splitlines() if "warning:" in l]
        self.check(len(warning) == 1 and warning[0].replace("dmiscan:", "dmiscan audit:", 1) in audit.stderr.splitlines(),
              "audit passes on the scan's warning", audit)
        work = tempfile.mkdtemp(prefix="audit-warn-")
        fleet = os.path.join(work, "fleet")
        os.mkdir(fleet)
        for i in range(250):
            os.link(short, os.path.join(fleet, f"m{i:03}.bin"))
        r = run("audit", "--json", fleet)
        lines = [l for l in r.stderr.splitlines() if "warning:" in l]
        self.check(len(lines) == 200 and "50 more warnings not shown" in r.stderr, "past 200 warnings, a count", r)
        j = json.loads(r.stdout)
        self.check(j["warning_count"] == 250 and j["identity_count"] == 1 and j["identities"][0]["machine_count"] == 250,
              "the fleet of copies is one identity, with every warning counted", r)

        # On a terminal: done/total, a rate and an estimate, cleared at the end.
        text = stderr_on_terminal("audit", fleet)
        self.check("250/250 machines" in text and "/s, about" in text and "left" in text, f"progress line on a terminal: {text[-300:]!r}")
        last = text.rfind("/s, about")
        self.check(last >= 0 and "\r\x1b[K" in text[last:] and text.endswith("\n"), f"the progress line is cleared: {text[-120:]!r}")
        r = run("audit", fleet)
        self.check("machines," not in r.stderr.replace("more warnings", ""), "no progress line when stderr is not a terminal", r)
        shutil.rmtree(work, ignore_errors=True)

    def test_text_reports(self):
        """The audit over dmidecode text reports of real machines, with a table written for them."""
        if not REPORTS or not os.path.isdir(REPORTS):
            self.skipTest(f"text reports not found at {REPORTS!r}")
        n = len([f for f in os.listdir(REPORTS) if f.endswith(".txt")])
        r = run("audit", "--json", "--match", REPORTS_MATCH, REPORTS)
        self.check(r.returncode == 0 and "README.md" in r.stderr, "audit of the text reports", r)
        if r.returncode != 0:
            return
        a = json.loads(r.stdout)
        self.check(a["machine_count"] == n and a["identity_count"] == n and a["error_count"] == 0, f"{n} reports, {n} identities", r)
        self.check(all(row["dead"] for row in a["tables"][0]["rows"]), "no built-in row matches these machines", r)
        rows = {row["ident"]: row for row in a["tables"][1]["rows"]}
        matched = {k: v["matched_machines"] for k, v in rows.items() if v["matched_machines"]}
        self.check(matched == {"HP laptops": 2, "HP Pavilion": 2, "ASUS boards, vendor unset": 2, "Supermicro X8DT3": 1,
                          "AMI firmware": 8}, f"rows matched: {matched}", r)
        self.check(rows["AMI firmware"]["broad"] and not rows["HP laptops"]["broad"], "the AMI row is broad", r)
        idents = [row["ident"] for row in a["tables"][1]["rows"]]
        self.check(all(m["ident"] == idents[m["row"] - 1] for m in a["near_misses"] if m["table"] == REPORTS_MATCH),
              "each near miss names its row's ident", r)
        near = sorted((m["ident"], m["kind"]) for m in a["near_misses"] if m["table"] == REPORTS_MATCH)
        self.check(near == [("ASUS boards, vendor unset", "case"), ("Dell Precision 7510", "blanks"), ("Lenovo IdeaPad", "case"),
                       ("Sony VAIO", "sibling-slot"), ("Sun Fire X4270", "case"), ("Toshiba Satellite", "case")],
              f"near misses over the text reports: {near}", r)
        self.check(rows["Contoso Orion 9000"]["dead"] and rows["Contoso Orion 9000"]["near_miss_identities"] == 0,
              "the row for a machine not in the set is dead", r)


if __name__ == "__main__":
    unittest.main(verbosity=2)

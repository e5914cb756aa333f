#!/usr/bin/env python3
"""dmiscan's command line as tables of command lines: the same option rules
for the scan, audit, explain and degrade (GNU long options, abbreviations,
--, repeated options, unknown commands), -s over fleets, refused values,
and write errors on standard output. Run by CTest with DMISCAN set."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from dmitest import dump_of, sm3_ep, table  # noqa: E402

DMISCAN = os.path.abspath(os.environ.get("DMISCAN", "build/tools/dmiscan"))
COMMANDS = ["audit", "degrade", "diff", "explain"]
# dmidecode -s's keywords, in the order it lists them.
KEYWORDS = ["bios-vendor", "bios-version", "bios-release-date", "bios-revision", "firmware-revision",
            "system-manufacturer", "system-product-name", "system-version", "system-serial-number", "system-uuid",
            "system-sku-number", "system-family", "baseboard-manufacturer", "baseboard-product-name",
            "baseboard-version", "baseboard-serial-number", "baseboard-asset-tag", "chassis-manufacturer",
            "chassis-type", "chassis-version", "chassis-serial-number", "chassis-asset-tag", "processor-family",
            "processor-manufacturer", "processor-version", "processor-frequency"]


def run(args, cwd=None, stdout=subprocess.PIPE, timeout=120):
    p = subprocess.run([DMISCAN, *args], stdout=stdout, stderr=subprocess.PIPE, cwd=cwd, timeout=timeout)
    return p.returncode, p.stdout if p.stdout is not None else b"", p.stderr.decode("utf-8", "replace")


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        d = cls.dir = cls._tmp.name

        def write(name, data):
            path = os.path.join(d, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            return path

        t1 = table((b"Intel Corp.", b"1.0", b"03/15/2024"), (b"Maker", b"S4030CDT/4.3", b""))
        t2 = table((b"Other BIOS", b"2.0", b"01/02/2003"), (b"Maker", b"Box", b""))
        cls.m = write("m.bin", dump_of(sm3_ep(len(t1)), t1))
        cls.n = write("n.bin", dump_of(sm3_ep(len(t2)), t2))
        cls.fleet = os.path.join(d, "fleet")
        write("fleet/a.bin", dump_of(sm3_ep(len(t1)), t1))
        write("fleet/b.bin", dump_of(sm3_ep(len(t2)), t2))
        cls.r1 = write("r1.match", b"toshiba product_name=S4030\n")
        cls.r2 = write("r2.match", b"intel bios_vendor=Intel\nnone product_name=nothing\n")
        # Files named like commands, in a directory of their own (the tests' cwd).
        cls.cwd = os.path.join(d, "cwd")
        write("cwd/audit", dump_of(sm3_ep(len(t1)), t1))
        write("cwd/audti", dump_of(sm3_ep(len(t1)), t1))
        cls.missing = os.path.join(d, "missing.bin")
        cls.html = os.path.join(d, "out.html")

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def expand(self, args):
        names = {"M": self.m, "N": self.n, "FLEET": self.fleet, "R1": self.r1, "R2": self.r2,
                 "MISSING": self.missing, "HTML": self.html}
        out = []
        for a in args:
            for k, v in names.items():
                a = a.replace("{" + k + "}", v)
            out.append(a)
        return out

    def test_forms_that_mean_the_same(self):
        # Each pair: two spellings of one command line give the same status and output.
        pairs = [
            (["--json", "--dump={M}"], ["--json", "--dump", "{M}"]),
            (["--js", "--du", "{M}"], ["--json", "--dump", "{M}"]),
            (["--json", "--", "{M}"], ["--json", "{M}"]),
            (["--json", "{M}", "--acpi"], ["--acpi-force", "--json", "{M}"]),
            (["-sbios-vendor", "{M}"], ["-s", "bios-vendor", "{M}"]),
            (["--str=bios-vendor", "{M}"], ["-s", "bios-vendor", "{M}"]),
            (["--json", "--lpc=8086:3a16", "--lpc-reg=0x501", "{M}"], ["--json", "--lpc", "8086:3a16", "--lpc-reg40", "0x501", "{M}"]),
            (["audit", "--dump={M}"], ["audit", "--dump", "{M}"]),
            (["audit", "--jso", "{M}"], ["audit", "--json", "{M}"]),
            (["audit", "--matc={R1}", "{M}"], ["audit", "--match", "{R1}", "{M}"]),
            (["audit", "--broad=0.9", "{M}", "{N}"], ["audit", "--broad-share", "0.9", "{M}", "{N}"]),
            (["audit", "--", "{M}"], ["audit", "{M}"]),
            (["explain", "--dump={M}"], ["explain", "{M}"]),
            (["explain", "--js", "{M}"], ["explain", "--json", "{M}"]),
            (["explain", "--", "{M}"], ["explain", "{M}"]),
            (["explain", "--acpi-force", "--sample"], ["explain", "--sample", "--acpi"]),
            (["degrade", "{M}", "--sw"], ["degrade", "{M}", "--sweep"]),
            (["degrade", "--flip=0x1c:0", "{M}"], ["degrade", "--flip", "0x1c:0", "{M}"]),
            (["degrade", "--trunc", "40", "--dump={M}"], ["degrade", "{M}", "--truncate=40"]),
            (["degrade", "--sweep", "--", "{M}"], ["degrade", "--sweep", "{M}"]),
        ]
        for a, b in pairs:
            with self.subTest(a=a, b=b):
                ra, rb = run(self.expand(a)), run(self.expand(b))
                self.assertEqual(ra, rb)
                self.assertIn(ra[0], (0, 1), ra[2])
                self.assertTrue(ra[1], "no output")

    def test_usage_errors(self):
        # Each: exit status 2, nothing on stdout, one line on stderr holding the words.
        cases = []
        for cmd, tail in (([], ["{M}"]), (["audit"], ["{M}"]), (["explain"], ["{M}"]), (["degrade"], ["{M}", "--sweep"])):
            name = cmd[0] if cmd else "dmiscan"
            cases += [
                (cmd + ["--bogus"] + tail, "unknown option '--bogus'"),
                (cmd + ["-q"] + tail, "unknown option '-q'"),
                (cmd + ["--e"] + tail, "option '--e' is ambiguous: it could be --exclude --efi --efi-smbios --efi-smbios3"),
                (cmd + ["--json=yes"] + tail, "option '--json' takes no value"),
                (cmd + tail + ["--dump"], "option '--dump' needs a value"),
                (cmd + ["--lpc", "8086:3a16", "--lpc", "8086:3a17"] + tail, "option '--lpc' given twice"),
                (cmd + ["--efi-smbios", "0x1000", "--sample"] + (["--sweep"] if cmd == ["degrade"] else []),
                 "inside --memory images"),
                (cmd + ["--smi-ctl", "1"] + tail, "describe the chipset given with --lpc"),
                (cmd + ["--lpc-reg40", "0x10000", "--lpc", "8086:3a16"] + tail, "16 bits wide"),
                (cmd + ["--memory", "{M}@0xZZ"] + (["--sweep"] if cmd == ["degrade"] else []), "is not a number"),
            ]
        cases += [
            (["audti", "{M}"], "'audti' is not a command, nor a file (commands: audit, degrade, diff, explain"),
            (["degrad"], "'degrad' is not a command"),
            (["-s", "bios-vendor", "-s", "bios-version", "{M}"], "option '-s, --string' given twice"),
            (["-s", "no-such", "{M}"], "-s: unknown keyword 'no-such'; valid: " + " ".join(KEYWORDS)),
            (["-H", "{M}"], "-H (--with-source) shapes the lines of -s and --fields; give -s KEYWORD or --fields LIST"),
            (["-H", "-h", "-s", "bios-vendor", "{M}"], "--no-source: -H (--with-source) and -h (--no-source) contradict each other"),
            (["--json", "-s", "bios-vendor", "{M}"], "two output forms"),
            (["--trace", "--json", "{M}"], "does not combine"),
            (["explain", "--sweep", "{M}"], "unknown option '--sweep'"),
            (["audit", "--trace", "{M}"], "unknown option '--trace'"),
            (["audit", "-s", "bios-vendor", "{M}"], "unknown option '-s'"),
            (["audit"], "no machines given"),
            (["audit", "--html", "{HTML}", "--html", "{HTML}", "{M}"], "option '--html' given twice"),
            (["audit", "--max-columns", "0", "{M}"], "--max-columns: at least 1"),
            (["degrade", "{M}"], "give exactly one of --truncate, --flip and --sweep"),
            (["degrade", "{M}", "--sweep", "--truncate", "4"], "give exactly one of"),
            (["degrade", "{M}", "--truncate", "1", "--truncate", "2"], "option '--truncate' given twice"),
            (["degrade", "{M}", "--truncate", "0x100000000"], "at most 0xffffffff"),
            (["degrade", "{M}", "--flip", "3:0x100"], "the value is one byte"),
            (["degrade", "{M}", "--sw", "--match", "{MISSING}"], "missing.bin"),
        ]
        for value in ("nan", "NaN", "inf", "-inf", "-0.1", "1.5", "", "0.5x", "1e999", "0x"):
            cases.append((["audit", "--broad-share", value, "{M}"], f"--broad-share {value}: a number from 0 to 1"))
        for args, words in cases:
            with self.subTest(args=args):
                rc, out, err = run(self.expand(args), cwd=self.dir)
                self.assertEqual((rc, out), (2, b""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(words.replace("{M}", self.m), err)

    def test_broad_share_bounds_are_accepted(self):
        for value in ("0", "1", "0.25", "1e-3"):
            with self.subTest(value=value):
                rc, out, err = run(["audit", "--broad-share", value, self.m, self.n])
                self.assertEqual(rc, 0, err)

    def test_first_word(self):
        # A command word, a file named like a command, and what -- makes of it.
        rc, out, err = run(["audit", "audti"], cwd=self.cwd)
        self.assertEqual(rc, 0, err)
        self.assertIn(b"audit: 1 machine", out)
        for args in (["audti"], ["--", "audit"], ["./audit"], ["--json", "audit"]):
            with self.subTest(args=args):
                rc, out, err = run(["--json", *args] if args[0] != "--json" else args, cwd=self.cwd)
                self.assertEqual(rc, 0, err)
                self.assertEqual(json.loads(out)["ident"]["product_name"], "S4030CDT/4.3")
        # A word with '.' or '/' that names nothing is a source that cannot be read.
        for word in ("audit.bin", "dir/audit"):
            rc, out, err = run([word], cwd=self.cwd)
            self.assertEqual((rc, out), (2, b""))
            self.assertIn(word + ": cannot read", err)
        # After --, an option-looking word is a source too.
        rc, out, err = run(["--json", "--", "--sample"], cwd=self.cwd)
        self.assertEqual((rc, json.loads(out)["record"], json.loads(out)["source"]), (2, "error", "--sample"))
        self.assertIn("--sample: cannot read", err)

    def test_repeated_match_uses_every_table(self):
        rc, out, err = run(["--json", "--match", self.r1, "--match=" + self.r2, self.m])
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out)["matches"], [{"table": self.r1, "row": 1, "ident": "toshiba"},
                                                      {"table": self.r2, "row": 1, "ident": "intel"}])
        rc, out, err = run(["--match", self.r1, "--match", self.r2, self.m])
        self.assertIn(b"matches:\n  toshiba\n  intel\n", out)
        rc, out, err = run(["audit", "--match", self.r1, "--match", self.r2, self.m])
        self.assertIn(f"table {self.r1}: 1 rows, 1 matching".encode(), out)
        self.assertIn(f"table {self.r2}: 2 rows, 1 matching".encode(), out)
        # degrade: the bios_vendor row of the second table no longer matches once the vendor string is gone.
        rc, out, err = run(["degrade", "--match", self.r1, "--match", self.r2, self.m, "--flip", "0x1c:0xff"])
        text = out.decode()
        self.assertIn("; 2 --match rows\n", text)
        self.assertIn("--match rows: 2 matched before, 1 now", text)

    def test_help_and_version_in_every_command(self):
        rc, version, _ = run(["--version"])
        self.assertEqual(rc, 0)
        self.assertRegex(version.decode(), r"^dmiscan \S+\n$")
        for cmd in [[]] + [[c] for c in COMMANDS]:
            with self.subTest(cmd=cmd):
                for h in ("--help", "--he"):
                    rc, out, err = run(cmd + [h, "--bogus-after-help"])
                    self.assertEqual((rc, err), (0, ""))
                    text = out.decode()
                    self.assertTrue(text.startswith("usage: dmiscan " + (cmd[0] + " " if cmd else "")), text[:80])
                    self.assertIn("Exit status", text)
                    # One screen, pointing to the full reference.
                    self.assertIn("man dmiscan", text)
                    self.assertLessEqual(len(text.splitlines()), 40, cmd)
                    self.assertTrue(all(len(line) <= 79 for line in text.splitlines()), cmd)
                self.assertEqual(run(cmd + ["--version"]), (0, version, ""))
        rc, out, _ = run(["--help"])
        for c in COMMANDS:
            self.assertIn(f"\n  {c} ", out.decode())


class OneListOfFormats(unittest.TestCase):
    """Every place that lists the compressions and archive formats dmiscan reads
    lists the same ones: the definitions in input/files.h, the man page made
    from them, and the README."""

    def test_the_same_lists_everywhere(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        with open(os.path.join(root, "tools", "dmiscan", "input", "files.h")) as f:
            header = f.read()
        with open(os.path.join(os.path.dirname(DMISCAN), "dmiscan.1")) as f:
            page = " ".join(f.read().split())
        with open(os.path.join(root, "README.md")) as f:
            readme = " ".join(f.read().split())
        for name in ("DMISCAN_COMPRESSIONS", "DMISCAN_ARCHIVES"):
            with self.subTest(name=name):
                [listed] = [line.split('"')[1] for line in header.splitlines() if line.startswith(f"#define {name} ")]
                self.assertIn(listed, page)
                self.assertIn(listed, readme)


class StringForFleets(unittest.TestCase):
    """-s over one machine keeps dmidecode's bare value; over more, SOURCE<TAB>VALUE."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name
        t1 = table((b"V1", b"1", b""), (b"S", b"Alpha", b""))
        t2 = table((b"V2", b"2", b""), (b"S", b"", b""))
        os.makedirs(os.path.join(self.dir, "fleet"))
        self.a = self.put("fleet/a.bin", dump_of(sm3_ep(len(t1)), t1))
        self.b = self.put("fleet/b.bin", dump_of(sm3_ep(len(t2)), t2))
        self.junk = self.put("fleet/c.bin", b"not a machine")
        self.solo = os.path.join(self.dir, "solo")
        os.makedirs(self.solo)
        shutil.copy(self.a, os.path.join(self.solo, "a.bin"))

    def tearDown(self):
        self._tmp.cleanup()

    def put(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_lines(self):
        missing = os.path.join(self.dir, "missing.bin")
        fleet = os.path.join(self.dir, "fleet")
        cases = [
            (["-s", "system-product-name", self.a], 0, b"Alpha\n"),
            (["-s", "product_name", self.a], 0, b"Alpha\n"),
            (["-s", "DMI_PRODUCT_NAME", self.a], 0, b"Alpha\n"),
            (["-s", "system-product-name", self.b], 0, b"Not Specified\n"),
            (["-s", "product_name", self.b], 0, b"\n"),
            (["-s", "system-product-name", missing], 2, b""),
            (["-s", "system-product-name", self.a, self.b],
             0, f"{self.a}\tAlpha\n{self.b}\tNot Specified\n".encode()),
            (["-s", "product_name", self.a, self.b],
             0, f"{self.a}\tAlpha\n{self.b}\t\n".encode()),
            # -H and -h fix the source column whatever the machine count.
            (["-H", "-s", "product_name", self.a], 0, f"{self.a}\tAlpha\n".encode()),
            (["--with-source", "-s", "system-uuid", self.a], 0, f"{self.a}\tNot Settable\n".encode()),
            (["-h", "-s", "product_name", self.a, self.b], 0, b"Alpha\n\n"),
            (["--no-source", "-s", "system-product-name", self.a, missing, self.b],
             2, f"Alpha\nerror\t{missing}: cannot read: No such file or directory\nNot Specified\n".encode()),
            # No chassis structure: nothing for one machine, an empty value in a fleet.
            (["-s", "chassis-type", self.a], 0, b""),
            (["-s", "chassis-type", self.a, self.b], 0, f"{self.a}\t\n{self.b}\t\n".encode()),
            (["-s", "bios-vendor", self.a, missing, self.b],
             2, f"{self.a}\tV1\n{missing}\terror\t{missing}: cannot read: No such file or directory\n"
                f"{self.b}\tV2\n".encode()),
            (["-s", "bios-vendor", missing, self.b],
             2, f"{missing}\terror\t{missing}: cannot read: No such file or directory\n{self.b}\tV2\n".encode()),
            (["-s", "bios-vendor", self.solo], 0, b"V1\n"),
            (["-s", "bios-vendor", "--sample", "--sample"], 0, b"sample\tNorthwind Firmware Inc.\nsample\tNorthwind Firmware Inc.\n"),
        ]
        for args, status, out in cases:
            with self.subTest(args=args):
                rc, got, err = run(args)
                self.assertEqual((rc, got), (status, out), err)
                # Each failed machine is named once on stderr, and its stdout line has a field more than a value's.
                fields = 1 if "--no-source" in args or "-h" in args else 2
                failed = [l for l in got.splitlines() if l.count(b"\t") >= fields]
                self.assertTrue(all(l.split(b"\t")[fields - 1] == b"error" and l.count(b"\t") == fields for l in failed), got)
                self.assertEqual(len(err.splitlines()), len(failed) if status == 2 and got else (1 if status else 0), err)


class SmallFleet(unittest.TestCase):
    """A directory of 150 copies of one small machine (self.fleet; the first, self.dump)."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name
        t = table((b"V", b"1", b"01/01/2001"), (b"S", b"P", b""))
        self.fleet = os.path.join(self.dir, "fleet")
        os.makedirs(self.fleet)
        self.dump = os.path.join(self.fleet, "m000.bin")
        with open(self.dump, "wb") as f:
            f.write(dump_of(sm3_ep(len(t)), t))
        for i in range(1, 150):
            os.link(self.dump, os.path.join(self.fleet, f"m{i:03}.bin"))

    def tearDown(self):
        self._tmp.cleanup()


class WriteErrors(SmallFleet):
    """A failed write to standard output is an error, exit status 2, for every command."""

    def test_dev_full(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        for args in (["--json", self.fleet], [self.dump], ["-s", "bios-vendor", self.fleet], ["--help"], ["--version"],
                     ["audit", self.fleet], ["audit", "--json", self.dump], ["explain", self.dump],
                     ["explain", "--json", self.dump], ["degrade", self.dump, "--sweep"],
                     ["degrade", "--json", self.dump, "--truncate", "10"]):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    rc, _, err = run(args, stdout=full)
                self.assertEqual(rc, 2, err)
                self.assertEqual(err.splitlines()[-1], "dmiscan: write error on standard output: No space left on device")
                self.assertEqual(err.count("write error"), 1, err)

    def test_file_size_limit_cuts_the_output(self):
        # 64 KiB of room (the simulated machine's memory files need that much)
        # for 150 JSON lines of ~900 bytes: the limit is reached mid-line.
        out = os.path.join(self.dir, "out.jsonl")
        p = subprocess.run(["bash", "-c", 'ulimit -f 64 && exec "$0" --json "$1" > "$2"', DMISCAN, self.fleet, out],
                           capture_output=True, timeout=120)
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 2, err)
        self.assertIn("dmiscan: write error on standard output: File too large", err)
        self.assertEqual(os.path.getsize(out), 64 << 10)
        # What did get out is whole lines up to the cut.
        lines = open(out, "rb").read().split(b"\n")
        for line in lines[:-1]:
            json.loads(line)


class LargeOutputIntoAFile(SmallFleet):
    """Past 8 MiB of output into a regular file, its blocks are allocated
    ahead of the writes in large steps: the file holds what a pipe gets, at
    the file's offset, and what was allocated past the end is freed."""

    def test_the_file_holds_the_output_and_no_blocks_past_its_end(self):
        args = ["--json"] + [self.fleet] * 100  # 15,000 records of about 900 bytes
        piped = subprocess.run([DMISCAN, *args], capture_output=True, timeout=300).stdout
        self.assertGreater(len(piped), 8 << 20)
        out = os.path.join(self.dir, "large.jsonl")
        # After a line the shell wrote, alone and with stderr in the same file
        # (whose writes move the offset the output goes to).
        for jobs, shell, tail in (("1", '{ echo head; exec "$0" "$@"; } > "$OUT"', b""),
                                  ("4", '{ echo head; "$0" "$@"; echo tail; } > "$OUT" 2>&1', b"tail\n")):
            with self.subTest(shell=shell, jobs=jobs):
                p = subprocess.run(["bash", "-c", shell, DMISCAN, "--jobs", jobs, *args], capture_output=True,
                                   env={**os.environ, "OUT": out}, timeout=300)
                self.assertEqual(p.returncode, 0, p.stderr)
                with open(out, "rb") as f:
                    self.assertTrue(f.read() == b"head\n" + piped + tail, "the file differs from the pipe")
                st = os.stat(out)
                if st.st_blocks * 512 > len(piped) + (4 << 20):
                    self.fail(f"{st.st_blocks * 512} bytes allocated for a file of {st.st_size}")
        # Over a longer file opened for reading and writing (1<>): its bytes
        # past the output stay, and so does its size.
        old = b"x" * (len(piped) + (1 << 20))
        with open(out, "wb") as f:
            f.write(old)
        p = subprocess.run(["bash", "-c", 'exec "$0" "$@" 1<>"$OUT"', DMISCAN, *args], capture_output=True,
                           env={**os.environ, "OUT": out}, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(out, "rb") as f:
            self.assertTrue(f.read() == piped + old[len(piped):], "the file is not the output over its old bytes")
        st = os.stat(out)
        if st.st_blocks * 512 > len(old) + (4 << 20):
            self.fail(f"{st.st_blocks * 512} bytes allocated for a file of {st.st_size}")


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""The code a one-dump dmiscan process runs lies together at the start of the
executable (tools/dmiscan/start.ld, placed by the link at the start of .text,
between __dmiscan_start_text and __dmiscan_start_text_end): of the bytes of
the functions a `--jobs 1 --json DUMP` run executes (callgrind), at least 90%
lie there. Fails when the link leaves the list out,
when the sources lose -ffunction-sections (nothing can be moved), or when the
path has drifted far from the list (tools/dmiscan/start_order.py BUILD
writes it again). And the executable a process reads its own sections from
is its own, even when another file takes its name after the start. Run by
CTest with DMISCAN and SOURCE_DIR set."""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
sys.path.insert(0, os.path.join(os.environ["SOURCE_DIR"], "tools", "dmiscan"))
from dmitest import DMISCAN, FIRMWARE, Tmp, machine  # noqa: E402
from start_order import run_functions  # noqa: E402

SHARE = 0.9


def section(exe, name):
    """[start, end) of a section of exe, or None."""
    out = subprocess.run(["readelf", "-SW", exe], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        p = line.replace("[ ", "[").split()
        if len(p) > 5 and p[1] == name:
            start = int(p[3], 16)
            return start, start + int(p[5], 16)
    return None


def symbols(exe):
    """Name -> (address, size) of exe's symbols (size 0 where nm gives none)."""
    out = subprocess.run(["nm", "-S", "--defined-only", exe], capture_output=True, text=True, check=True).stdout
    syms = {}
    for line in out.splitlines():
        p = line.split()
        if len(p) == 4 and p[2] in "tTwW":
            syms.setdefault(p[3], (int(p[0], 16), int(p[1], 16)))
        elif len(p) == 3:
            syms.setdefault(p[2], (int(p[0], 16), 0))
    return syms


class StartOrder(Tmp):
    def test_one_dump_run_lies_in_the_start_section(self):
        exe = os.path.realpath(DMISCAN)
        fns = symbols(exe)
        self.assertIn("__dmiscan_start_text", fns, "the link did not take tools/dmiscan/start.ld")
        start = fns["__dmiscan_start_text"][0], fns["__dmiscan_start_text_end"][0]
        self.assertEqual(section(exe, ".text")[0], start[0], "the list is not at the start of .text")
        module = section(exe, ".init.text")  # the module's own code, kept where its section says
        dumps = [self.write("built/dump.bin", machine(b"Start"))]
        real = os.path.join(FIRMWARE, "real-asrockrack-x570d4u", "dump.bin")
        if os.path.isfile(real):
            dumps.append(real)
        for dump in dumps:
            with self.subTest(dump=dump):
                inside = outside = 0
                missed = []
                for name in set(run_functions(exe, ["--jobs", "1", "--json", dump])):
                    if name not in fns:
                        continue
                    addr, size = fns[name]
                    if module and module[0] <= addr < module[1]:
                        continue
                    if start[0] <= addr < start[1]:
                        inside += size
                    else:
                        outside += size
                        missed.append((size, name))
                self.assertGreater(inside, 0)
                missed.sort(reverse=True)
                self.assertGreaterEqual(
                    inside / (inside + outside), SHARE,
                    "%d of %d bytes run outside the start section (largest: %s); "
                    "tools/dmiscan/start_order.py BUILD writes the list again" %
                    (outside, inside + outside, ", ".join(n for _, n in missed[:5])))


class OwnExecutable(Tmp):
    """The simulated host reads its executable's section headers (to restore the
    module's boot-time data before each later boot) and maps 0xFF pages from it,
    through the name it was started with when that file is still its own link's
    output. A file put in that name's place after the start is not read, and a FIFO
    there is not waited on: two boots in one process come out as they do from an
    executable left alone."""

    def run_two(self, exe, replace_with=None):
        first = self.write("first.bin", machine(b"First"))
        second = self.write("second.bin", machine(b"Second"))
        p = subprocess.Popen([exe, "-j1", "--json", "-", second], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=self.dir)
        if replace_with:
            # Once it runs, a different executable takes its name.
            for _ in range(1000):
                if os.path.realpath("/proc/%d/exe" % p.pid) == os.path.realpath(exe):
                    break
                time.sleep(0.005)
            other = os.path.join(self.dir, "other")
            if replace_with == "fifo":
                os.mkfifo(other)
            else:
                shutil.copy(replace_with, other)
            os.replace(other, exe)
        try:
            with open(first, "rb") as f:
                out, err = p.communicate(f.read(), timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()  # waiting on the name, say: not left behind
            p.communicate()
            raise
        return p.returncode, out, err

    def test_a_file_put_in_its_place_is_not_read(self):
        exe = os.path.join(self.dir, "dmiscan")
        shutil.copy(os.path.realpath(DMISCAN), exe)
        want = self.run_two(exe)
        self.assertEqual(want[0], 0, want[2])
        self.assertEqual(len(want[1].splitlines()), 2)
        for other in (shutil.which("true"), "fifo"):  # another executable; a FIFO no one writes
            with self.subTest(other=other):
                shutil.copy(os.path.realpath(DMISCAN), exe)
                self.assertEqual(self.run_two(exe, replace_with=other), want)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""dmiscan under hostile inputs and hard limits: one table of cases, each a
small generated fixture, a command line (with its limits and closed
descriptors) and the sound result: the exit status, the stderr lines (one
per problem, naming the file and the reason, no raw control byte), and the
machines still read. Every case runs under a timeout, so a hang fails it.
Run by CTest with DMISCAN set (the release and the sanitizer build alike)."""
import gzip
import io
import json
import lzma
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from dmitest import DMISCAN, dump_of, machine, sm3_ep, table  # noqa: E402

DMISCAN = os.path.abspath(DMISCAN)

SANITIZED = os.environ.get("DMI_SANITIZE", "") in ("1", "ON", "TRUE")
TIMEOUT = 240 if SANITIZED else 90
NO_AS_LIMIT = "the sanitizers reserve terabytes of address space" if SANITIZED else None


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


# --- fixtures: each writes into the case's directory and returns nothing ----------

def fleet(n, bad=()):
    """n machines m000.bin... (product P000...), and broken machines (an entry point cut short)."""
    def make(d):
        for i in range(n):
            write(f"{d}/fleet/m{i:03}.bin", machine(b"P%03d" % i))
        for name in bad:
            write(f"{d}/fleet/{name}", b"_SM3_ cut")
    return make


def big_and_small(d):
    """A machine padded to 80 MiB (sparse) beside a small one."""
    with open(write(f"{d}/big.bin", machine(b"Big")), "r+b") as f:
        f.truncate(80 << 20)
    write(f"{d}/small.bin", machine(b"Small"))


def twice(d):
    """A directory and a second link to it."""
    write(f"{d}/twice/x/m.bin", machine(b"Once"))
    os.symlink("x", f"{d}/twice/y")


def chain(d):
    """25 directories, each with two links to the next: 2^24 paths to the last."""
    for i in range(25):
        os.makedirs(f"{d}/chain/d{i:02}")
    for i in range(24):
        for link in ("a", "b"):
            os.symlink(f"../d{i + 1:02}", f"{d}/chain/d{i:02}/{link}")
    write(f"{d}/chain/d24/m.bin", machine(b"Last"))


def deep(d):
    """2,500 nested directories (past PATH_MAX at the bottom), a machine at level 100."""
    fd = os.open(d, os.O_RDONLY)
    os.mkdir("deep", dir_fd=fd)
    for level in range(2500):
        sub = os.open("deep" if level == 0 else "d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = sub
        os.mkdir("d", dir_fd=fd)
        if level == 100:
            m = os.open("m.bin", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(m, machine(b"Deep"))
            os.close(m)
    os.close(fd)


def tar_of(members):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


SIX = [(f"m{i}.bin", machine(b"T%d" % i)) for i in range(6)]


def header_offsets(t):
    at, found = 0, []
    while at < len(t) and t[at] != 0:
        found.append(at)
        at += 512 + (int(t[at + 124:at + 136].strip(b"\0 ") or b"0", 8) + 511) // 512 * 512
    return found


def damaged_tar(d):
    """Six members, the header of the fourth with a wrong checksum."""
    t = bytearray(tar_of(SIX))
    t[header_offsets(t)[3] + 148] ^= 0x01
    write(f"{d}/damaged.tar", bytes(t))


def truncated_tar(d):
    """Six members, cut inside the fifth's header."""
    t = tar_of(SIX)
    write(f"{d}/cut.tar", t[:header_offsets(t)[4] + 300])


def cut_compressed(d):
    """Six members that compress poorly, gzip and xz, each cut at 70% of its bytes (inside the fifth member)."""
    rnd = random.Random(1)
    t = tar_of([(f"m{i}.bin", machine(b"T%d" % i) + bytes(rnd.getrandbits(8) for _ in range(3000))) for i in range(6)])
    for ext, compress in (("gz", gzip.compress), ("xz", lzma.compress)):
        z = compress(t)
        write(f"{d}/cut.tar.{ext}", z[:len(z) * 7 // 10])


def ustar_dump():
    """A dump whose BIOS vendor string holds "ustar" at byte 257."""
    tbl = table((b"V" * 400, b"1.0", b"01/02/2003"), (b"S", b"Ustar", b""))
    d = bytearray(dump_of(sm3_ep(len(tbl)), tbl))
    assert d[250:270] == b"V" * 20
    d[257:262] = b"ustar"
    return bytes(d)


def fseg_image(product, mark=b""):
    """A 64 KiB F-segment image, zero below its entry point at 0xF8000 (its table behind it)."""
    tbl = table((b"V", b"1.0", b"01/02/2003"), (b"S", product, b""))
    img = bytearray(0x10000)
    ep = sm3_ep(len(tbl), address=0xF8100)
    img[0x8000:0x8000 + len(ep)] = ep
    img[0x8100:0x8100 + len(tbl)] = tbl
    img[257:257 + len(mark)] = mark
    return bytes(img)


def ustar_sources(d):
    write(f"{d}/dump.bin", ustar_dump())
    tbl = bytearray(table((b"V" * 400, b"1.0", b""), (b"S", b"Pair", b"")))
    tbl[257:262] = b"ustar"
    write(f"{d}/pair/DMI", bytes(tbl))
    write(f"{d}/pair/smbios_entry_point", sm3_ep(len(tbl), address=0x100000))
    write(f"{d}/fseg.img", fseg_image(b"Image", b"ustar"))


def zero_led(d):
    write(f"{d}/fseg.gz", gzip.compress(fseg_image(b"Zeros")))
    write(f"{d}/fleet.tar", tar_of([("fseg.gz", gzip.compress(fseg_image(b"Member")))]))


# A name a terminal would obey: clear the screen, retitle the window, ring.
HOSTILE = "x\x1b[2J\x1b]0;pwn\x07"


def control_bytes(d):
    write(f"{d}/fleet/m.bin", machine(b"Clean"))
    write(f"{d}/fleet/{HOSTILE}.md", b"a note")
    write(f"{d}/notes.tar", tar_of([("m.bin", machine(b"Member")), (f"{HOSTILE}.md", b"a note")]))
    write(f"{d}/{HOSTILE}.match", f"ident {HOSTILE}=x\n".encode())


class Zeros(io.RawIOBase):
    def __init__(self, head, n):
        self.head, self.n = head, n - len(head)

    def readable(self):
        return True

    def readinto(self, b):
        if self.head:
            k = min(len(b), len(self.head))
            b[:k], self.head = self.head[:k], self.head[k:]
            return k
        k = min(len(b), self.n)
        b[:k] = bytes(k)
        self.n -= k
        return k


def big_members(path, members):
    """A gzip tar of large members that compress to almost nothing."""
    with gzip.open(path, "wb", compresslevel=1) as g, \
            tarfile.open(fileobj=g, mode="w|", format=tarfile.USTAR_FORMAT) as t:
        for name, head, size in members:
            info = tarfile.TarInfo(name)
            info.size = size
            t.addfile(info, io.BufferedReader(Zeros(head, size), 1 << 20))


def open_halves(d):
    """Three 150 MiB DMI halves whose entry points never come."""
    big_members(f"{d}/halves.tar.gz", [(f"d{i}/DMI", b"", 150 << 20) for i in range(3)])


def large_members(d):
    """Eight 60 MiB members, each a dump padded with zeros."""
    big_members(f"{d}/members.tar.gz", [(f"m{i}.bin", machine(b"L%d" % i), 60 << 20) for i in range(8)])


# Runs a command and writes the peak RSS of its largest process (KiB) to the file $PEAK_RSS names.
PEAK_WRAPPER = ("import os, resource, subprocess, sys; rc = subprocess.call(sys.argv[1:]); "
                "f = open(os.environ['PEAK_RSS'], 'w'); f.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)); "
                "f.close(); sys.exit(rc)")


def fleet_products(n):
    return [f"P{i:03}" for i in range(n)]


# --- running a case ------------------------------------------------------------------

def can_refuse_fork():
    """A process limit refuses fork only to a user without CAP_SYS_RESOURCE:
    as root the case runs as nobody (setpriv)."""
    return os.geteuid() != 0 or shutil.which("setpriv") is not None


def as_limited_user(argv):
    if os.geteuid() != 0:
        return argv
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *argv]


class Case:
    def __init__(self, name, fixture, args, rc, errors=(), out=None, shell=None, limits=(),
                 nobody=False, skip=None, stdin=None, json_out=True, exact_errors=True, max_rss_mib=None, env=None):
        self.name, self.fixture, self.args, self.rc = name, fixture, args, rc
        self.errors = list(errors)  # regexes: each matches one stderr line, in order
        self.out = out              # the products on stdout (JSON lines), or None
        self.shell = shell          # a redirection for the shell that runs it (">&-")
        self.limits = list(limits)  # prlimit options
        self.nobody = nobody        # run as an unprivileged user (limits that bind root not)
        self.skip = skip            # a reason to skip, or None
        self.stdin = stdin
        self.json_out = json_out
        self.exact_errors = exact_errors  # every stderr line is one of `errors`
        self.max_rss_mib = max_rss_mib    # the peak RSS of its largest process, at most
        self.env = env or {}              # added to the environment


CASES = [
    # Closed standard descriptors: no worker socket takes their numbers.
    Case("closed stdout, 15 workers", fleet(300), ["-j15", "fleet"], 2,
         [r"^dmiscan: write error on standard output: Bad file descriptor$"], shell=">&-", json_out=False),
    Case("closed stderr, failing machines, 15 workers", fleet(300, bad=[f"m{i:03}.bad" for i in range(5, 300, 20)]),
         ["-j15", "fleet"], 2, [], out=fleet_products(300), shell="2>&-"),
    Case("closed stdin read as - after a fleet", fleet(40), ["-j4", "{d}/fleet", "-"], 2,
         [r"^dmiscan: <stdin>: cannot read: Bad file descriptor$"], out=fleet_products(40), shell="<&-"),
    # Resource limits: fewer workers or an error line, never an abort.
    Case("fork refused by the process limit", fleet(40), ["-j4", "{d}/fleet"], 0,
         [r"^dmiscan: cannot start a worker process \(fork: Resource temporarily unavailable\): going on with "
          r"none, in this process alone$"],
         out=fleet_products(40), limits=["--nproc=1"], nobody=True,
         # The leak checker needs a thread of its own at exit, which the process limit refuses.
         env={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"} if SANITIZED else None,
         skip=None if can_refuse_fork() else "no way to drop the privilege that ignores the process limit"),
    Case("--jobs above the descriptor limit", fleet(40), ["-j100", "{d}/fleet"], 0,
         [r"^dmiscan: 100 worker processes need 132 descriptors and the limit is 64 \(ulimit -n\): going on "
          r"with 32$"],
         out=fleet_products(40), limits=["--nofile=64"]),
    # A byte short of the one page a mapping's memfd holds: the first boot of a process makes its
    # mapping in private pages, the second gives them their memfd.
    Case("memfd past the file-size limit", None, ["-j1", "--sample", "--sample"], 2,
         [r"^dmiscan: sample: cannot be booted here: ftruncate of a memfd: File too large$"], limits=["--fsize=4095"],
         json_out=False),
    # The walk: each directory walked once, however many links reach it; no recursion.
    Case("a second link to a directory", twice, ["{d}/twice"], 2,
         [r"^dmiscan: \S+/twice/y: a directory already walked, reached again through a link; not walked again$"],
         out=["Once"]),
    Case("a chain of directories with two links each", chain, ["{d}/chain/d00"], 2,
         [r"^dmiscan: \S+/chain/d00(/a)*/b: a directory already walked, reached again through a link; "
          r"not walked again$"] * 24, out=["Last"]),
    Case("2,500 nested directories on a 1 MiB stack", deep, ["{d}/deep"], 2,
         [r"^dmiscan: \S+/d: cannot read: File name too long$"], out=["Deep"],
         limits=[] if SANITIZED else ["--stack=1048576"]),
    # Recognition: a machine's own first bytes before any archive magic.
    Case("ustar at 257 in a dump, a sysfs table and a memory image", ustar_sources,
         ["{d}/dump.bin", "--dump", "{d}/dump.bin", "--sysfs", "{d}/pair", "--memory", "{d}/fseg.img@0xf0000"], 0,
         [], out=["Ustar", "Ustar", "Pair", "Image"]),
    Case("compressed content of leading zeros", zero_led, ["{d}/fseg.gz", "{d}/fleet.tar"], 0,
         [], out=["Zeros", "Member"]),
    # Damaged archives: one line naming where, every member that can be found still read.
    Case("a damaged tar header", damaged_tar, ["{d}/damaged.tar"], 2,
         [r"^dmiscan: \S+/damaged\.tar: Damaged tar archive after member m2\.bin; reading on at the next good header$"],
         out=["T0", "T1", "T2", "T4", "T5"]),
    Case("a tar cut short", truncated_tar, ["{d}/cut.tar"], 2,
         [r"^dmiscan: \S+/cut\.tar: Truncated tar archive after member m3\.bin; the archive ends there$"],
         out=["T0", "T1", "T2", "T3"]),
    # No raw control byte reaches a terminal (the check of every case), and each message still says what.
    Case("notes named with control bytes", control_bytes, ["{d}/fleet", "{d}/notes.tar"], 0,
         [r"^dmiscan: skipped .*: \S+/fleet/x\\x1b\[2J\\x1b\]0;pwn\\x07\.md$",
          r"^dmiscan: skipped .*: \S+/notes\.tar:x\\x1b\[2J\\x1b\]0;pwn\\x07\.md$"],
         out=["Clean", "Member"]),
    Case("a --match file whose name and content hold control bytes", control_bytes,
         ["--match", "{d}/" + HOSTILE + ".match", "--sample"], 2,
         [r"^dmiscan: \S+/x\\x1b\[2J\\x1b\]0;pwn\\x07\.match:1: .*'x\\x1b\[2J\\x1b\]0;pwn\\x07'"]),
    Case("a usage error echoing a value", None, ["--jobs", HOSTILE, "--sample"], 2,
         [r"^dmiscan: --jobs: 'x\\x1b\[2J\\x1b\]0;pwn\\x07' is not a number"]),
    Case("a first word that is no command", None, ["au\x1bdit"], 2,
         [r"^dmiscan: 'au\\x1bdit' is not a command"], json_out=False),
    # One memory bound per run: what waits and what is in flight is bounded, not only each input.
    Case("sysfs halves left open in an archive", open_halves, ["{d}/halves.tar.gz"], 2,
         [r"^dmiscan: \S+/halves\.tar\.gz:d1/DMI: 157286400 bytes, and the halves of sysfs pairs already waiting "
          r"for their other half hold 157286400; not read past 256 MiB ",
          r"^dmiscan: \S+/halves\.tar\.gz:d2/DMI: 157286400 bytes, .* not read past 256 MiB ",
          r"^dmiscan: \S+/halves\.tar\.gz:d0/DMI: half of a sysfs pair; the archive holds no smbios_entry_point"],
         max_rss_mib=None if SANITIZED else 500),
    Case("large members at 15 workers", large_members, ["-j15", "{d}/members.tar.gz"], 2,
         [r"^dmiscan: \S+/members\.tar\.gz:m\d\.bin: its bytes cover the whole F segment"] * 8,
         max_rss_mib=None if SANITIZED else 800),
    Case("compressed tars cut short", cut_compressed, ["{d}/cut.tar.gz", "{d}/cut.tar.xz"], 2,
         [r"^dmiscan: \S+/cut\.tar\.gz: truncated gzip input after member m3\.bin; member m4\.bin is cut short, "
          r"and the archive ends there$",
          r"^dmiscan: \S+/cut\.tar\.xz: truncated xz input after member m3\.bin; member m4\.bin is cut short, "
          r"and the archive ends there$"],
         out=["T0", "T1", "T2", "T3"] * 2),
    Case("address space too small to boot", fleet(3), ["-j2", "{d}/fleet"], 2,
         [r"^dmiscan: \S+/fleet/m00\d\.bin: cannot be booted here: mmap of address space: Cannot allocate memory$"] * 3,
         out=[], limits=["--as=30000000"], skip=NO_AS_LIMIT),
    Case("address space too small for a large file", big_and_small, ["{d}/big.bin", "{d}/small.bin"], 2,
         [r"^dmiscan: \S+/big\.bin: out of memory "], out=["Small"], limits=["--as=120000000"], skip=NO_AS_LIMIT),
]


class Hostile(unittest.TestCase):
    def run_case(self, case):
        with tempfile.TemporaryDirectory() as d:
            if case.fixture:
                case.fixture(d)
            args = [a.format(d=d) for a in case.args]
            argv = [DMISCAN, *(["--json"] if case.json_out else []), *args]
            if case.limits:
                argv = ["prlimit", *case.limits, "--", *argv]
            if case.nobody:
                os.chmod(d, 0o755)
                argv = as_limited_user(argv)
            cmd = ["bash", "-c", f"exec {shlex.join(argv)} {case.shell}"] if case.shell else argv
            env = {**os.environ, **case.env}
            if case.max_rss_mib:
                cmd = [sys.executable, "-c", PEAK_WRAPPER, *cmd]
                env["PEAK_RSS"] = os.path.join(d, "peak-rss")
            p = subprocess.run(cmd, input=case.stdin, capture_output=True, timeout=TIMEOUT, cwd=d, env=env)
            self.peak_mib = None
            if case.max_rss_mib:
                with open(env["PEAK_RSS"]) as f:
                    self.peak_mib = int(f.read()) // 1024
            err = p.stderr.decode("utf-8", "replace")
            subprocess.run(["rm", "-rf", d])  # a tree deeper than shutil.rmtree can recurse
            return p.returncode, p.stdout, err

    def check(self, case):
        rc, out, err = self.run_case(case)
        self.assertEqual(rc, case.rc, err[-3000:])
        lines = err.splitlines()
        raw = [line for line in lines if re.search(r"[\x00-\x08\x0b-\x1f\x7f]", line)]
        self.assertEqual(raw, [], "a raw control byte on stderr")
        if case.exact_errors:
            self.assertEqual(len(lines), len(case.errors), err[-3000:])
        for pattern, line in zip(case.errors, lines):
            self.assertRegex(line, pattern)
        if case.max_rss_mib:
            self.assertLessEqual(self.peak_mib, case.max_rss_mib, "peak RSS of the largest process, MiB")
        if case.out is not None:
            records = [json.loads(line) for line in out.decode().splitlines()]
            products = [r["ident"]["product_name"] for r in records if r["record"] == "machine"]
            self.assertEqual(products, case.out)

    def test_cases(self):
        for case in CASES:
            with self.subTest(case=case.name):
                if case.skip:
                    self.skipTest(case.skip)
                self.check(case)


if __name__ == "__main__":
    unittest.main()

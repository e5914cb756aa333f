#!/usr/bin/env python3
"""Fleet benchmarks: dmiscan over a directory of dumps in one process,
against dmidecode --from-dump run once per dump, timed in the same run.

The fleet is generated from the real items of the firmware corpus
(../shared/firmware/*/dump.bin): each dump is one item with the bytes of
some of its strings replaced by others of the same length, so every
structure length, the table length and the entry point (with its
checksums) stay as the item had them.

Each case is a function taking a Context and returning a list of Row; run.py
prints the rows. Add a case by writing such a function and listing it in
CASES (an audit case over the same fleet belongs here).

Usage: fleet.py [--build DIR] [--firmware DIR] [--dumps N] [--dmidecode-sample N]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))


@dataclass
class Row:
    case: str
    value: str            # the figure, with its unit
    bound: str = ""       # what it is compared with
    ratio: str = ""
    target: str = ""
    met: str = ""         # "met", "not met" or "" when the row has no target
    note: str = ""


@dataclass
class Context:
    build: str
    firmware: str
    dumps: int
    dmidecode_sample: int
    sizes: list = field(default_factory=list)  # fleet sizes measured (dumps); [] means [dumps // 10, dumps]
    distinct: int = 100000                     # distinct dumps written; larger fleets hard-link them
    jobs: int = 0                              # --jobs for the all-cores runs (0: the cores available)
    workdir: str = ""
    fleets: dict = field(default_factory=dict)  # size -> directory

    @property
    def dmiscan(self):
        return os.path.join(self.build, "tools", "dmiscan")


# ---------------------------------------------------------------------------
# The fleet.

def u16(b, at):
    return b[at] | b[at + 1] << 8


def u32(b, at):
    return u16(b, at) | u16(b, at + 2) << 16


def table_span(dump):
    """(start, length) of the table bytes present in a dump, or None."""
    if dump[:5] == b"_SM3_":
        declared = u32(dump, 12)
    elif dump[:4] == b"_SM_" and dump[16:21] == b"_DMI_":
        declared = u16(dump, 22)
    else:
        return None
    return 0x20, min(declared, len(dump) - 0x20)


def string_runs(table, num=-1):
    """(offset, length) of every string in the structures the walk visits,
    by the same rules: header while 4 bytes remain, strings up to the
    double NUL, stop at type 127."""
    runs = []
    data, i, n = 0, 0, len(table)
    while (num < 0 or i < num) and data + 4 <= n:
        start = data
        data += table[start + 1]
        if data >= n - 1:
            break
        # strings: runs of non-zero bytes until a double NUL
        s = data
        while data < n - 1 and (table[data] or table[data + 1]):
            data += 1
        if data >= n - 1:
            break
        k = s
        while k <= data:
            e = table.find(b"\0", k, data + 1)
            if e < 0:
                e = data + 1
            if e > k:
                runs.append((k, e - k))
            k = e + 1
        if table[start] == 127:
            break
        data += 2
        i += 1
    return runs


ALNUM = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def vary(dump, rng):
    """A copy of the dump with some strings' letters and digits replaced,
    lengths unchanged."""
    out = bytearray(dump)
    start, length = table_span(dump)
    table = out[start:start + length]
    for off, n in string_runs(bytes(table)):
        if rng.random() < 0.4:
            continue  # keep some strings as the firmware wrote them
        for k in range(off, off + n):
            c = table[k]
            if 0x30 <= c <= 0x39 or 0x41 <= c <= 0x5A or 0x61 <= c <= 0x7A:
                table[k] = ALNUM[rng.randrange(len(ALNUM))]
    out[start:start + length] = table
    return bytes(out)


def corpus_dumps(firmware):
    items = []
    for name in sorted(os.listdir(firmware)):
        path = os.path.join(firmware, name, "dump.bin")
        if os.path.isfile(path):
            with open(path, "rb") as f:
                b = f.read()
            if table_span(b):
                items.append((name, b))
    return items


def make_fleet(ctx):
    """Writes min(largest size, ctx.distinct) distinct dumps, then one
    directory per size of hard links to them (dump i is distinct dump
    i mod distinct), so fleets of 10^6 entries cost the disk 10^5 dumps."""
    items = corpus_dumps(ctx.firmware)
    if not items:
        raise SystemExit(f"fleet: no dump.bin under {ctx.firmware}")
    if not ctx.sizes:
        ctx.sizes = sorted({max(1, ctx.dumps // 10), ctx.dumps})
    rng = random.Random(20261223)
    distinct = min(max(ctx.sizes), ctx.distinct)
    base = os.path.join(ctx.workdir, "distinct")
    os.makedirs(base)
    paths, total = [], 0
    for i in range(distinct):
        name, dump = items[i % len(items)]
        data = vary(dump, rng)
        path = os.path.join(base, f"{i:07d}-{name}.bin")
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
        total += len(data)
    for size in ctx.sizes:
        d = os.path.join(ctx.workdir, f"fleet-{size}")
        os.makedirs(d)
        for i in range(size):
            p = paths[i % distinct]
            os.link(p, os.path.join(d, f"{i:07d}-" + os.path.basename(p)[8:]))
        ctx.fleets[size] = d
    return len(items), total


# ---------------------------------------------------------------------------
# Measurements.

GNU_TIME = "/usr/bin/time"


def run_once(argv, stdout):
    """Runs argv to completion; (seconds, exit status, peak RSS in KiB, stderr).

    The peak comes from GNU time when installed: a child forked from this
    Python process counts the parent's resident pages up to its exec in its
    own maximum, so wait4's figure would be Python's, not the program's."""
    fd, rss_file = tempfile.mkstemp(prefix="dmi-rss-")
    os.close(fd)
    timed = os.access(GNU_TIME, os.X_OK)
    cmd = [GNU_TIME, "-f", "%M", "-o", rss_file] + argv if timed else argv
    try:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.PIPE)
        err = p.stderr.read().decode(errors="replace")  # until the child closes it
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.perf_counter() - t0
        p.stderr.close()
        p.returncode = os.waitstatus_to_exitcode(status)  # already reaped: keep Popen from waiting again
        rss = usage.ru_maxrss
        if timed:
            with open(rss_file) as f:
                lines = f.read().split()
            rss = int(lines[-1]) if lines and lines[-1].isdigit() else rss
    finally:
        os.unlink(rss_file)
    return elapsed, p.returncode, rss, err


def cores():
    return len(os.sched_getaffinity(0))


def dmiscan_fleet(ctx, size, jobs):
    """dmiscan --json --jobs J over one fleet directory: (seconds, peak KiB)."""
    out_path = os.path.join(ctx.workdir, f"dmiscan-{size}.jsonl")
    with open(out_path, "wb") as out:
        elapsed, rc, rss, err = run_once([ctx.dmiscan, "--jobs", str(jobs), "--json", ctx.fleets[size]], out)
    if rc not in (0, 1):
        raise SystemExit(f"fleet: dmiscan --json {ctx.fleets[size]} exited {rc}: {err.strip()[:500]}")
    with open(out_path, "rb") as f:
        docs = sum(1 for line in f if line.strip())
    os.unlink(out_path)
    if docs != size:
        raise SystemExit(f"fleet: dmiscan wrote {docs} JSON documents for {size} dumps")
    return elapsed, rss


def floor_fleet(ctx, size):
    """The floor program over one fleet: seconds (best of three)."""
    exe = os.path.join(ctx.build, "bench", "fleet_floor")
    best = None
    for _ in range(3):
        t0 = time.perf_counter()
        subprocess.run([exe, ctx.fleets[size]], check=True, stdout=subprocess.DEVNULL)
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best


def sample_of(ctx, n):
    big = ctx.fleets[max(ctx.sizes)]
    names = sorted(os.listdir(big))
    step = max(1, len(names) // n)
    return [os.path.join(big, x) for x in names[::step][:n]]


def per_dump_processes(argv_of, paths):
    """One process per dump: dumps per second."""
    t0 = time.perf_counter()
    for p in paths:
        r = subprocess.run(argv_of(p), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode not in (0, 1):
            raise SystemExit(f"fleet: {' '.join(argv_of(p))} exited {r.returncode}")
    return len(paths) / (time.perf_counter() - t0)


def case_throughput(ctx):
    """Per fleet size: the floor, dmiscan on one core and on every core,
    peak RSS; then dmidecode both ways; then the --jobs scaling table."""
    rows = []
    n = ctx.jobs or cores()
    one = {}
    for size in ctx.sizes:
        floor = floor_fleet(ctx, size)
        t1, rss1 = dmiscan_fleet(ctx, size, 1)
        tn, rssn = dmiscan_fleet(ctx, size, n)
        one[size] = t1
        per1, perf = t1 / size * 1e6, floor / size * 1e6
        ratio = per1 / perf
        rows.append(Row(f"fleet {size:,}: dmiscan --json --jobs 1, per dump", f"{per1:.1f} us",
                        f"floor {perf:.1f} us", f"{ratio:.2f}x", "<= 3x floor", "met" if ratio <= 3 else "not met",
                        f"{size / t1:,.0f} dumps/s; floor: list once, read each dump, walk to the product name"))
        speed = t1 / tn
        rows.append(Row(f"fleet {size:,}: dmiscan --json --jobs {n}", f"{size / tn:,.0f} dumps/s",
                        f"--jobs 1 {size / t1:,.0f} dumps/s", f"{speed:.2f}x", f">= {0.7 * n:.1f}x (0.7 N)",
                        "met" if speed >= 0.7 * n else "not met", f"{tn:.2f} s"))
        for jobs, rss in ((1, rss1), (n, rssn)):
            mib = rss / 1024
            rows.append(Row(f"fleet {size:,}: peak RSS, --jobs {jobs}", f"{mib:.1f} MiB", "", "", "<= 16 MiB per job",
                            "met" if mib <= 16 else "not met", "largest of the parent and its workers"))
    sizes = sorted(one)
    if len(sizes) > 1:
        a, b = sizes[0], sizes[-1]
        grow = (one[b] / b) / (one[a] / a)
        rows.append(Row(f"fleet: cost per dump, {b:,} / {a:,} dumps", f"{grow:.2f}x", "", "", "flat (<= 1.2x)",
                        "met" if grow <= 1.2 else "not met", "--jobs 1"))

    exe = shutil.which("dmidecode")
    if exe:
        paths = sample_of(ctx, ctx.dmidecode_sample)
        dd = per_dump_processes(lambda p: [exe, "--from-dump", p], paths)
        ds = per_dump_processes(lambda p: [ctx.dmiscan, "--jobs", "1", "--json", p], paths)
        big = max(sizes)
        fleet_rate = big / one[big]
        rows.append(Row(f"fleet {big:,}: one dmiscan process vs dmidecode per dump", f"{fleet_rate:,.0f} dumps/s",
                        f"dmidecode {dd:,.0f} dumps/s", f"{fleet_rate / dd:.1f}x", "", "",
                        f"dmidecode --from-dump timed one process per dump over {len(paths)} dumps"))
        rows.append(Row("fleet: dmiscan per dump vs dmidecode per dump", f"{ds:,.0f} dumps/s",
                        f"dmidecode {dd:,.0f} dumps/s", f"{ds / dd:.2f}x", "", "",
                        f"one process each, over the same {len(paths)} dumps"))
    else:
        rows.append(Row("fleet: dmidecode", "not run", note="dmidecode not found (scripts/deps.sh installs it)"))

    # Scaling on the largest fleet of at most 10^5 dumps.
    size = max([s for s in sizes if s <= 100000] or [min(sizes)])
    steps = sorted({j for j in (1, 2, 4, 8, 15) if j <= n} | {n})
    base = None
    for jobs in steps:
        t, rss = dmiscan_fleet(ctx, size, jobs)
        base = base or t
        rows.append(Row(f"scaling {size:,}: --jobs {jobs}", f"{size / t:,.0f} dumps/s", "--jobs 1",
                        f"{base / t:.2f}x", f">= {0.7 * jobs:.1f}x", "met" if base / t >= 0.7 * jobs else "not met",
                        f"{t:.2f} s, peak RSS {rss / 1024:.1f} MiB"))
    return rows


def case_instructions(ctx):
    """Instructions per dump under callgrind (repeatable, whatever the load):
    dmiscan --json --jobs 1 against the floor program, 1,000 dumps."""
    if not shutil.which("valgrind"):
        return [Row("fleet: instructions", "not run", note="valgrind not found")]
    d = os.path.join(ctx.workdir, "callgrind-1000")
    os.makedirs(d)
    for p in sample_of(ctx, 1000):
        os.link(p, os.path.join(d, os.path.basename(p)))
    count = len(os.listdir(d))

    def instructions(argv):
        out = os.path.join(ctx.workdir, "cg.out")
        r = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *argv],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        os.unlink(out)
        for line in r.stderr.splitlines():
            if "Collected :" in line:
                return int(line.split(":")[-1].strip())
        raise SystemExit(f"fleet: callgrind gave no count for {argv[0]}")

    ds = instructions([ctx.dmiscan, "--jobs", "1", "--json", d]) / count
    fl = instructions([os.path.join(ctx.build, "bench", "fleet_floor"), d]) / count
    return [Row(f"fleet: instructions per dump, {count} dumps", f"{ds:,.0f} instr", f"floor {fl:,.0f} instr",
                f"{ds / fl:.1f}x", "", "", "callgrind; the module's own scan and rescans are most of the difference")]


# Cases over the fleet, in order. An audit case goes here.
def case_audit(ctx):
    """dmiscan audit with a 1,000-row table: bench/audit_fleet.py."""
    import audit_fleet  # imported here: it imports this module
    return audit_fleet.case_audit(ctx)


CASES = [case_throughput, case_instructions, case_audit]


def available(ctx):
    """Why the fleet cases cannot run, or None."""
    if not os.access(ctx.dmiscan, os.X_OK):
        return f"{ctx.dmiscan} not built"
    if not os.path.isdir(ctx.firmware):
        return f"firmware corpus {ctx.firmware} absent"
    return None


def run(ctx):
    """Generates the fleet in a temporary directory, runs every case,
    removes the directory; returns the rows."""
    ctx.workdir = tempfile.mkdtemp(prefix="dmi-fleet-")
    try:
        t0 = time.perf_counter()
        nitems, nbytes = make_fleet(ctx)
        gen = time.perf_counter() - t0
        rows = [Row("fleet: generated", ", ".join(f"{s:,}" for s in ctx.sizes) + " dumps", "", "", "", "",
                    f"from {nitems} corpus items, {nbytes / 2**20:.1f} MiB distinct, {gen:.1f} s")]
        for case in CASES:
            rows += case(ctx)
        return rows
    finally:
        shutil.rmtree(ctx.workdir, ignore_errors=True)


def context_from_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"), help="build directory (default: build)")
    ap.add_argument("--firmware", default=os.path.join(HERE, "..", "..", "shared", "firmware"),
                    help="firmware corpus (default: ../shared/firmware beside the checkout)")
    ap.add_argument("--dumps", type=int, default=10000, help="dumps in the fleet (default 10000)")
    ap.add_argument("--dmidecode-sample", type=int, default=1000,
                    help="dumps dmidecode is timed on, one process each (default 1000)")
    ap.add_argument("--sizes", default="", help="fleet sizes, comma-separated (default: N/10 and N)")
    ap.add_argument("--jobs", type=int, default=0, help="--jobs of the all-cores runs (default: the cores)")
    a = ap.parse_args(argv)
    sizes = sorted({int(x) for x in a.sizes.split(",") if x}) if a.sizes else []
    return Context(os.path.abspath(a.build), os.path.abspath(a.firmware), a.dumps, a.dmidecode_sample,
                   sizes=sizes, jobs=a.jobs)


def main():
    ctx = context_from_args()
    why = available(ctx)
    if why:
        print(f"fleet: {why}", file=sys.stderr)
        return 2
    for r in run(ctx):
        print(f"{r.case}: {r.value}" + (f" vs {r.bound} = {r.ratio}" if r.bound else "") +
              (f" (target {r.target}: {r.met})" if r.target else "") + (f"; {r.note}" if r.note else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())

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
    """Writes ctx.dumps dumps into a fresh directory, and hard links of the
    first tenth into a second one, so fleets of N and N/10 share bytes."""
    items = corpus_dumps(ctx.firmware)
    if not items:
        raise SystemExit(f"fleet: no dump.bin under {ctx.firmware}")
    rng = random.Random(20261223)
    big = os.path.join(ctx.workdir, f"fleet-{ctx.dumps}")
    small_n = max(1, ctx.dumps // 10)
    small = os.path.join(ctx.workdir, f"fleet-{small_n}")
    os.makedirs(big)
    os.makedirs(small)
    total = 0
    for i in range(ctx.dumps):
        name, base = items[i % len(items)]
        data = vary(base, rng)
        path = os.path.join(big, f"{i:05d}-{name}.bin")
        with open(path, "wb") as f:
            f.write(data)
        total += len(data)
        if i < small_n:
            os.link(path, os.path.join(small, os.path.basename(path)))
    ctx.fleets = {ctx.dumps: big, small_n: small}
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


def dmiscan_fleet(ctx, size):
    """dmiscan --json over one fleet directory: (seconds, peak KiB, documents)."""
    out_path = os.path.join(ctx.workdir, f"dmiscan-{size}.jsonl")
    with open(out_path, "wb") as out:
        elapsed, rc, rss, err = run_once([ctx.dmiscan, "--json", ctx.fleets[size]], out)
    if rc not in (0, 1):
        raise SystemExit(f"fleet: dmiscan --json {ctx.fleets[size]} exited {rc}: {err.strip()[:500]}")
    with open(out_path, "rb") as f:
        docs = sum(1 for line in f if line.strip())
    os.unlink(out_path)
    if docs != size:
        raise SystemExit(f"fleet: dmiscan wrote {docs} JSON documents for {size} dumps")
    return elapsed, rss, docs


def dmidecode_sample(ctx):
    """dmidecode --from-dump, one process per dump, over every k-th dump of
    the big fleet: (dumps per second, dumps timed)."""
    exe = shutil.which("dmidecode")
    if not exe:
        raise SystemExit("fleet: dmidecode not found (scripts/deps.sh installs it)")
    big = ctx.fleets[ctx.dumps]
    names = sorted(os.listdir(big))
    step = max(1, len(names) // ctx.dmidecode_sample)
    chosen = names[::step][:ctx.dmidecode_sample]
    t0 = time.perf_counter()
    for n in chosen:
        r = subprocess.run([exe, "--from-dump", os.path.join(big, n)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode not in (0, 1):
            raise SystemExit(f"fleet: dmidecode --from-dump {n} exited {r.returncode}")
    elapsed = time.perf_counter() - t0
    return len(chosen) / elapsed, len(chosen)


def case_throughput(ctx):
    """dmiscan --json over the whole fleet against dmidecode per dump, and
    dmiscan's peak memory for fleets of N/10 and N."""
    rows = []
    sizes = sorted(ctx.fleets)
    results = {s: dmiscan_fleet(ctx, s) for s in sizes}
    dd_rate, dd_n = dmidecode_sample(ctx)
    big = ctx.dumps
    secs, _, _ = results[big]
    rate = big / secs
    ratio = rate / dd_rate
    rows.append(Row(f"fleet: dmiscan --json DIR, {big} dumps, one process",
                    f"{rate:,.0f} dumps/s", f"dmidecode {dd_rate:,.0f} dumps/s",
                    f"{ratio:.1f}x", ">= 20x", "met" if ratio >= 20 else "not met",
                    f"{secs:.2f} s for {big}; dmidecode --from-dump timed one process per dump "
                    f"over {dd_n} of the {big} dumps"))
    for s in sizes:
        _, rss, _ = results[s]
        mib = rss / 1024
        rows.append(Row(f"fleet: dmiscan peak RSS, {s} dumps", f"{mib:.1f} MiB", "", "",
                        "< 16 MiB", "met" if mib < 16 else "not met"))
    small, large = sizes[0], sizes[-1]
    grow = results[large][1] / results[small][1]
    per_dump = (results[large][1] - results[small][1]) * 1024 / (large - small)
    rows.append(Row(f"fleet: peak RSS {large} / {small} dumps", f"{grow:.2f}x", "", "",
                    "flat (< 1.1x)", "met" if grow < 1.1 else "not met",
                    f"{per_dump:+.0f} bytes per added dump"))
    return rows


# Cases over the fleet, in order. An audit case goes here.
def case_audit(ctx):
    """dmiscan audit with a 1,000-row table: bench/audit_fleet.py."""
    import audit_fleet  # imported here: it imports this module
    return audit_fleet.case_audit(ctx)


CASES = [case_throughput, case_audit]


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
        rows = [Row("fleet: generated", f"{ctx.dumps} dumps", "", "", "", "",
                    f"from {nitems} corpus items, {nbytes / 2**20:.1f} MiB, {gen:.1f} s")]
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
    a = ap.parse_args(argv)
    return Context(os.path.abspath(a.build), os.path.abspath(a.firmware), a.dumps, a.dmidecode_sample)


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

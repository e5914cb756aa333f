#!/usr/bin/env python3
"""Fleet benchmarks: dmiscan over a directory of dumps against the floor
program, on one core and on every core, and against dmidecode --from-dump
run once per dump; every timed figure from alternating rounds in one run.

The fleet is generated from the real items of the firmware corpus
(../shared/firmware/*/dump.bin): each dump is one item with the bytes of
some of its strings replaced by others of the same length, so every
structure length, the table length and the entry point (with its
checksums) stay as the item had them.

Each case is a function taking a Context and returning a list of Row; run.py
prints the rows. Add a case by writing such a function and listing it in
CASES (an audit case over the same fleet belongs here).

Every timed figure is the ratio of two runs made in the same round; the
rounds (--rounds, default 5) run each step once, the order reversed every
other round; printed: the median of the per-round ratios and their range
(min-max), beside the median figures. Instructions (callgrind) are counted
once: they repeat exactly.

The machine may be shared: before each step the load is read (the CPU the
rest of the machine uses, from /proc/stat less this process and its
children), the step waits for a quiet machine, and a step during which the
rest of the machine used more than --quiet-cores cores is run again
(--reruns); a round whose steps stayed disturbed counts as disturbed. Every
figure says on how many quiet rounds it rests, and rests on those alone
when there are any.

Usage: fleet.py [--build DIR] [--firmware DIR] [--dumps N] [--sizes A,B,..] [--dmidecode-sample N]
                [--jobs N] [--rounds N]
"""

import argparse
import os
import random
import resource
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
    rounds: int = 5                            # rounds of every timed fleet figure
    quiet_cores: float = 1.0                   # the rest of the machine above this many cores: disturbed
    reruns: int = 2                            # runs again of a disturbed step
    quiet_budget: float = 180.0                # seconds spent waiting for quiet in the whole run, at most
    load: dict = field(default_factory=lambda: {"steps": 0, "reruns": 0, "disturbed": 0, "waited": 0.0})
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
    """Runs argv to completion; (seconds, exit status, peak RSS in KiB or
    None, stderr).

    The peak comes from GNU time (None when it is not installed): a child
    started from this Python process counts the parent's resident pages up
    to its exec in its own maximum, so wait4's figure would be Python's, not
    the program's. GNU time's %M is wait4's ru_maxrss for the program, which
    the kernel takes as the largest of the program's own peak and those of
    the descendants it has reaped: the largest single process, not a sum."""
    fd, rss_file = tempfile.mkstemp(prefix="dmi-rss-")
    os.close(fd)
    timed = os.access(GNU_TIME, os.X_OK)
    cmd = [GNU_TIME, "-f", "%M", "-o", rss_file] + argv if timed else argv
    try:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.PIPE)
        err = p.stderr.read().decode(errors="replace")  # until the child closes it
        _, status, _ = os.wait4(p.pid, 0)
        elapsed = time.perf_counter() - t0
        p.stderr.close()
        p.returncode = os.waitstatus_to_exitcode(status)  # already reaped: keep Popen from waiting again
        rss = None
        if timed:
            with open(rss_file) as f:
                lines = f.read().split()
            rss = int(lines[-1]) if lines and lines[-1].isdigit() else None
    finally:
        os.unlink(rss_file)
    return elapsed, p.returncode, rss, err


def cores():
    return len(os.sched_getaffinity(0))


# ---------------------------------------------------------------------------
# The load: how much CPU the rest of the machine takes.

HZ = os.sysconf("SC_CLK_TCK")


def busy_seconds():
    """CPU seconds every processor has spent busy so far (user, nice,
    system, irq, softirq, and steal: time the host gave to other guests)."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:9]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = v
    return (user + nice + system + irq + softirq + steal) / HZ


def own_seconds():
    """CPU seconds of this process and every child it has waited for."""
    a, b = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return a.ru_utime + a.ru_stime + b.ru_utime + b.ru_stime


def others_cores(fn):
    """Runs fn(): (its result, the cores the rest of the machine used
    meanwhile, on average)."""
    b0, o0, t0 = busy_seconds(), own_seconds(), time.perf_counter()
    r = fn()
    b1, o1, t1 = busy_seconds(), own_seconds(), time.perf_counter()
    return r, max(0.0, (b1 - b0) - (o1 - o0)) / max(t1 - t0, 1e-3)


def wait_for_quiet(ctx):
    """Until the rest of the machine uses fewer than ctx.quiet_cores cores
    over a quarter of a second, within what is left of ctx.quiet_budget."""
    while True:
        _, others = others_cores(lambda: time.sleep(0.25))
        if others < ctx.quiet_cores or ctx.load["waited"] >= ctx.quiet_budget:
            return
        time.sleep(0.5)
        ctx.load["waited"] += 0.75


def quiet_run(ctx, fn):
    """fn() on a quiet machine when there is one: (fn's result, quiet).
    A run the rest of the machine disturbed is made again, up to
    ctx.reruns times; the least disturbed one is kept."""
    best = None
    for attempt in range(ctx.reruns + 1):
        wait_for_quiet(ctx)
        r, others = others_cores(fn)
        if best is None or others < best[1]:
            best = (r, others)
        if others < ctx.quiet_cores:
            break
        if attempt < ctx.reruns and ctx.load["waited"] < ctx.quiet_budget:
            ctx.load["reruns"] += 1
        else:
            break
    ctx.load["steps"] += 1
    quiet = best[1] < ctx.quiet_cores
    if not quiet:
        ctx.load["disturbed"] += 1
    return best[0], quiet


# ---------------------------------------------------------------------------
# Rounds: every timed figure is a ratio of two runs made in the same round.

def alternate(ctx, steps, what="fleet"):
    """Runs every step once per round, ctx.rounds rounds, the order reversed
    every other round (a, b, c, then c, b, a), so a case and its bound
    alternate and a slow drift of the machine's load falls on both sides;
    each step on a quiet machine when there is one (quiet_run).
    steps: [(key, fn)], fn() -> (seconds, peak KiB or None, ...).
    Returns key -> [fn's tuple + (quiet,)] in round order."""
    res = {k: [] for k, _ in steps}
    t0 = time.perf_counter()
    for r in range(ctx.rounds):
        for key, fn in (steps if r % 2 == 0 else steps[::-1]):
            out, quiet = quiet_run(ctx, fn)
            res[key].append(tuple(out) + (quiet,))
        print(f"{what}: round {r + 1}/{ctx.rounds} done, {time.perf_counter() - t0:.0f} s", file=sys.stderr)
    return res


def quiet_of(*runs):
    """Per round: whether every one of the runs (lists from alternate) was quiet."""
    return [all(r[i][-1] for r in runs) for i in range(len(runs[0]))]


def kept(values, quiet):
    """The values of the quiet rounds when there are any, else all of them."""
    q = [v for v, ok in zip(values, quiet) if ok]
    return q or list(values)


def quiet_note(quiet):
    n = sum(quiet)
    return f"{n}/{len(quiet)} quiet" if n else f"0/{len(quiet)} quiet: every round disturbed"


def rate_range(rates, quiet=None):
    """Median rate with its range over the quiet rounds: "2,467 (1,988-2,705; 4/5 quiet)"."""
    quiet = quiet if quiet is not None else [True] * len(rates)
    v = kept(rates, quiet)
    inner = (f"{min(v):,.0f}-{max(v):,.0f}; " if len(v) > 1 else "") + quiet_note(quiet)
    return f"{median(v):,.0f} ({inner})"


def median(v):
    v = sorted(v)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def spread(ratios, digits=2, quiet=None):
    """The median of the per-round ratios of the quiet rounds (all rounds
    when none was quiet), their range and the count of quiet rounds:
    "2.41x (2.30-2.55; 4/5 quiet)"."""
    quiet = quiet if quiet is not None else [True] * len(ratios)
    v = kept(ratios, quiet)
    inner = (f"{min(v):.{digits}f}-{max(v):.{digits}f}; " if len(v) > 1 else "") + quiet_note(quiet)
    return f"{median(v):.{digits}f}x ({inner})"


def secs_of(runs, quiet):
    """The median seconds of a step over the rounds kept."""
    return median(kept([r[0] for r in runs], quiet))


def met(ok):
    return "met" if ok else "not met"


def rss_figure(rss_list):
    """Largest peak RSS over the rounds in MiB, or None when not measured."""
    known = [r for r in rss_list if r is not None]
    return max(known) / 1024 if known else None


def default_jobs(cores_):
    """The workers dmiscan runs without --jobs (one less than the cores, on one or two the cores)."""
    return cores_ - 1 if cores_ > 2 else cores_


def dmiscan_fleet(ctx, size, jobs):
    """dmiscan --json --jobs J over one fleet directory (jobs None: no
    --jobs, the default): (seconds, peak KiB)."""
    out_path = os.path.join(ctx.workdir, f"dmiscan-{size}.jsonl")
    jobs_args = [] if jobs is None else ["--jobs", str(jobs)]
    with open(out_path, "wb") as out:
        elapsed, rc, rss, err = run_once([ctx.dmiscan, *jobs_args, "--json", ctx.fleets[size]], out)
    if rc not in (0, 1):
        raise SystemExit(f"fleet: dmiscan --json {ctx.fleets[size]} exited {rc}: {err.strip()[:500]}")
    docs = 0
    with open(out_path, "rb") as f:
        while chunk := f.read(1 << 22):
            docs += chunk.count(b"\n")
    os.unlink(out_path)
    if docs != size:
        raise SystemExit(f"fleet: dmiscan wrote {docs} JSON documents for {size} dumps")
    return elapsed, rss


def floor_fleet(ctx, size):
    """The floor program over one fleet, once: (seconds, None)."""
    exe = os.path.join(ctx.build, "bench", "fleet_floor")
    t0 = time.perf_counter()
    subprocess.run([exe, ctx.fleets[size]], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0, None


def list_fleet(ctx, size):
    """dmiscan's listing of one fleet's names in byte order (list_names: the
    same sorter as the fleet walk), nothing opened: (seconds, None)."""
    exe = os.path.join(ctx.build, "bench", "list_names")
    t0 = time.perf_counter()
    subprocess.run([exe, ctx.fleets[size]], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0, None


LOOP_ITERATIONS = 200_000_000  # about 0.3 s on one core here


def cpu_loops(ctx, copies):
    """`copies` cpu_loop processes started at once: (seconds until the last ends, None)."""
    exe = os.path.join(ctx.build, "bench", "cpu_loop")
    t0 = time.perf_counter()
    procs = [subprocess.Popen([exe, str(LOOP_ITERATIONS)], stdout=subprocess.DEVNULL) for _ in range(copies)]
    rcs = [p.wait() for p in procs]
    if any(rcs):
        raise SystemExit(f"fleet: {exe} exited {rcs}")
    return time.perf_counter() - t0, None


def split_fleet(ctx, size, parts):
    """The fleet's names in byte order cut into `parts` runs of about equal
    length, each a directory of hard links: [directory, dumps]."""
    names = sorted(os.listdir(ctx.fleets[size]))
    out = []
    for k in range(parts):
        d = os.path.join(ctx.workdir, f"part-{size}-{parts}-{k:02d}")
        os.makedirs(d)
        mine = names[k * len(names) // parts:(k + 1) * len(names) // parts]
        for n in mine:
            os.link(os.path.join(ctx.fleets[size], n), os.path.join(d, n))
        out.append((d, len(mine)))
    return out


def independent_fleet(ctx, parts):
    """One dmiscan --json --jobs 1 per part, all started at once, each
    writing its own file: the seconds until the last one ends (None for
    the peak). What the machine gives this work on that many cores with
    no pool: no parent, no shared listing, no ordering."""
    procs = []
    t0 = time.perf_counter()
    for k, (d, _) in enumerate(parts):
        out = open(os.path.join(ctx.workdir, f"independent-{k:02d}.jsonl"), "wb")
        procs.append((subprocess.Popen([ctx.dmiscan, "--jobs", "1", "--json", d], stdout=out,
                                       stderr=subprocess.DEVNULL), out))
    rcs = []
    for p, out in procs:
        rcs.append(p.wait())
        out.close()
    elapsed = time.perf_counter() - t0
    for k, ((d, want), rc) in enumerate(zip(parts, rcs)):
        path = os.path.join(ctx.workdir, f"independent-{k:02d}.jsonl")
        with open(path, "rb") as f:
            docs = f.read().count(b"\n")
        os.unlink(path)
        if rc not in (0, 1) or docs != want:
            raise SystemExit(f"fleet: dmiscan --json {d} exited {rc} with {docs} documents for {want} dumps")
    return elapsed, None


def sample_of(ctx, n, size=None):
    """n dumps of a fleet (default the largest) drawn at random with a fixed
    seed, in name order: every corpus item in about its share (names at a
    fixed step would repeat a few items: the step and the item count share
    factors)."""
    d = ctx.fleets[size or max(ctx.sizes)]
    names = sorted(os.listdir(d))
    pick = sorted(random.Random(1223).sample(range(len(names)), min(n, len(names))))
    return [os.path.join(d, names[i]) for i in pick]


def per_dump_processes(argv_of, paths):
    """One process per dump, started with posix_spawn (no copy of this
    process): (seconds, None)."""
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        acts = [(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
        t0 = time.perf_counter()
        for p in paths:
            argv = argv_of(p)
            pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=acts)
            _, status = os.waitpid(pid, 0)
            rc = os.waitstatus_to_exitcode(status)
            if rc not in (0, 1):
                raise SystemExit(f"fleet: {' '.join(argv)} exited {rc}")
        return time.perf_counter() - t0, None
    finally:
        os.close(null)


RSS_NOTE = ("largest over the rounds of GNU time's %M: the largest single process, dmiscan or one worker "
            "(shared pages counted in each), not their sum")


def case_throughput(ctx):
    """In each round, one after the other: per fleet size the floor, dmiscan
    --jobs 1 and dmiscan on every core (its default --jobs; on the scaling
    fleet every --jobs step too), N independent dmiscan --jobs 1 over N
    parts of the scaling fleet, one and N copies of a CPU loop, the
    listing alone, then dmidecode --from-dump and dmiscan once per dump
    over a sample. Every ratio is taken within a round; printed: the
    median ratio over the quiet rounds, its range, and how many rounds
    were quiet."""
    rows = []
    n = ctx.jobs or cores()
    # The all-cores runs: dmiscan's own default, or --jobs N when asked.
    top = None if not ctx.jobs else n
    top_label = f"--jobs {n}" if top else f"default --jobs ({default_jobs(n)} workers)"
    sizes = sorted(ctx.sizes)
    # Scaling on the largest fleet of at most 10^5 dumps.
    ssize = max([s for s in sizes if s <= 100000] or [min(sizes)])
    jsteps = sorted({j for j in (1, 2, 4, 8, 15) if j <= n} | {n})
    steps = []
    for size in sizes:
        steps.append((("floor", size), lambda size=size: floor_fleet(ctx, size)))
        for jobs in ([1] + (jsteps[1:] if size == ssize else [])):
            steps.append((("dmiscan", size, jobs), lambda size=size, jobs=jobs: dmiscan_fleet(ctx, size, jobs)))
        if top is None:
            steps.append((("dmiscan", size, None), lambda size=size: dmiscan_fleet(ctx, size, None)))
    parts = split_fleet(ctx, ssize, n) if n > 1 else []
    if parts:
        steps.append((("independent", ssize), lambda: independent_fleet(ctx, parts)))
        steps.append((("loop", 1), lambda: cpu_loops(ctx, 1)))
        steps.append((("loop", n), lambda: cpu_loops(ctx, n)))
    steps.append((("list", max(sizes)), lambda: list_fleet(ctx, max(sizes))))
    dd = shutil.which("dmidecode")
    paths = sample_of(ctx, ctx.dmidecode_sample)
    if dd:
        steps.append((("dmidecode",), lambda: per_dump_processes(lambda p: [dd, "--from-dump", p], paths)))
        steps.append((("dmiscan per dump",),
                      lambda: per_dump_processes(lambda p: [ctx.dmiscan, "--jobs", "1", "--json", p], paths)))
    res = alternate(ctx, steps)
    secs = {k: [r[0] for r in v] for k, v in res.items()}
    rss = {k: [r[1] for r in v] for k, v in res.items()}
    R = ctx.rounds
    rounds = f"median of the quiet rounds of {R}"

    def med(key, quiet):
        return secs_of(res[key], quiet)

    def top_key(size):
        return ("dmiscan", size, top)

    for size in sizes:
        k1, kn, kf = ("dmiscan", size, 1), top_key(size), ("floor", size)
        q = quiet_of(res[k1], res[kf])
        ratios = [a / b for a, b in zip(secs[k1], secs[kf])]
        per1, perf = med(k1, q) / size * 1e6, med(kf, q) / size * 1e6
        rows.append(Row(f"fleet {size:,}: dmiscan --json --jobs 1, per dump", f"{per1:.2f} us",
                        f"floor {perf:.2f} us", spread(ratios, quiet=q), "<= 3x floor",
                        met(median(kept(ratios, q)) <= 3),
                        f"{rounds}, floor and --jobs 1 alternating; {size / med(k1, q):,.0f} dumps/s; "
                        "floor: list once, read each dump, walk to the product name"))
        q = quiet_of(res[k1], res[kn])
        speed = [a / b for a, b in zip(secs[k1], secs[kn])]
        rows.append(Row(f"fleet {size:,}: dmiscan --json, {top_label}", f"{med(kn, q):.3f} s",
                        f"--jobs 1 {med(k1, q):.2f} s", spread(speed, quiet=q),
                        "<= 1.2 s for 10^6 dumps" if size == 1000000 else "",
                        met(med(kn, q) <= 1.2) if size == 1000000 else "",
                        f"{rounds}; {size / med(kn, q):,.0f} dumps/s against {size / med(k1, q):,.0f}"))
        for key, label in ((k1, "--jobs 1"), (kn, top_label)):
            mib = rss_figure(rss[key])
            if mib is None:
                rows.append(Row(f"fleet {size:,}: peak RSS, {label}", "not measured",
                                note=f"{GNU_TIME} not installed (scripts/deps.sh --all installs it)"))
                continue
            rows.append(Row(f"fleet {size:,}: peak RSS, {label}", f"{mib:.1f} MiB", "", "",
                            "<= 16 MiB per job", met(mib <= 16), RSS_NOTE))
    if len(sizes) > 1:
        a, b = sizes[0], sizes[-1]
        ka, kb = ("dmiscan", a, 1), ("dmiscan", b, 1)
        q = quiet_of(res[ka], res[kb])
        grow = [(tb / b) / (ta / a) for ta, tb in zip(secs[ka], secs[kb])]
        rows.append(Row(f"fleet: cost per dump, {b:,} / {a:,} dumps", spread(grow, quiet=q), "", "",
                        "flat (<= 1.2x)", met(median(kept(grow, q)) <= 1.2),
                        f"--jobs 1, {rounds}, both sizes in each round"))

    if dd:
        kd, ks = ("dmidecode",), ("dmiscan per dump",)
        for size in sizes:
            k1 = ("dmiscan", size, 1)
            q = quiet_of(res[k1], res[kd])
            ratios = [(size / a) / (len(paths) / d) for a, d in zip(secs[k1], secs[kd])]
            rows.append(Row(f"fleet {size:,}: one dmiscan process vs dmidecode per dump",
                            f"{size / med(k1, q):,.0f} dumps/s", f"dmidecode {len(paths) / med(kd, q):,.0f} dumps/s",
                            spread(ratios, 1, quiet=q), "", "",
                            f"{rounds}; dmiscan --jobs 1 over the fleet, dmidecode --from-dump one process per "
                            f"dump over {len(paths)} of its dumps, in the same round"))
        q = quiet_of(res[ks], res[kd])
        ratios = [d / s for s, d in zip(secs[ks], secs[kd])]
        rows.append(Row("fleet: dmiscan per dump vs dmidecode per dump", f"{len(paths) / med(ks, q):,.0f} dumps/s",
                        f"dmidecode {len(paths) / med(kd, q):,.0f} dumps/s", spread(ratios, quiet=q),
                        ">= 1x (no slower)", met(median(kept(ratios, q)) >= 1.0),
                        f"{rounds}; one process each (posix_spawn), over the same {len(paths)} dumps, alternating; "
                        f"{med(ks, q) / len(paths) * 1e3:.3f} ms against {med(kd, q) / len(paths) * 1e3:.3f} ms a process"))
    else:
        rows.append(Row("fleet: dmidecode", "not run", note="dmidecode not found (scripts/deps.sh installs it)"))

    k1 = ("dmiscan", ssize, 1)
    for jobs in jsteps + ([None] if top is None else []):
        kj = ("dmiscan", ssize, jobs)
        if jobs == 1:
            q = quiet_of(res[k1])
            rows.append(Row(f"scaling {ssize:,}: --jobs 1", f"{ssize / med(k1, q):,.0f} dumps/s", "", "", "", "",
                            f"{rounds} ({quiet_note(q)}); {med(k1, q):.2f} s"))
            continue
        workers = jobs if jobs else default_jobs(n)
        q = quiet_of(res[k1], res[kj])
        speed = [a / b for a, b in zip(secs[k1], secs[kj])]
        mib = rss_figure(rss[kj])
        rows.append(Row(f"scaling {ssize:,}: " + (f"--jobs {jobs}" if jobs else top_label),
                        f"{ssize / med(kj, q):,.0f} dumps/s", "--jobs 1", spread(speed, quiet=q), "", "",
                        f"{rounds}, every step in each round; {med(kj, q):.3f} s; {workers} workers" +
                        (f", peak RSS {mib:.1f} MiB" if mib is not None else "")))
    if parts:
        ki, kn, kl1, kln = ("independent", ssize), top_key(ssize), ("loop", 1), ("loop", n)
        q = quiet_of(res[kl1], res[kln])
        loop = [n * a / b for a, b in zip(secs[kl1], secs[kln])]
        rows.append(Row(f"scaling: {n} copies of a CPU loop at once", spread(loop, quiet=q), f"{n}x", "", "", "",
                        f"{rounds}; one copy {med(kl1, q):.3f} s, {n} copies {med(kln, q):.3f} s: the work this "
                        f"machine gives {n} processes that share nothing, its own ceiling for the rows below"))
        q = quiet_of(res[k1], res[ki])
        speed = [a / b for a, b in zip(secs[k1], secs[ki])]
        rows.append(Row(f"scaling {ssize:,}: {n} independent dmiscan --jobs 1, each over 1/{n} of the fleet",
                        f"{ssize / med(ki, q):,.0f} dumps/s", "--jobs 1", spread(speed, quiet=q), "", "",
                        f"{rounds}; what the machine gives the work on {n} cores: no pool, no parent, "
                        "each process lists its own part"))
        q = quiet_of(res[kn], res[ki])
        share = [b / a for a, b in zip(secs[kn], secs[ki])]
        rows.append(Row(f"scaling {ssize:,}: {top_label} against the {n} independent processes",
                        f"{ssize / med(kn, q):,.0f} dumps/s", f"{ssize / med(ki, q):,.0f} dumps/s",
                        spread(share, quiet=q), ">= 0.9x", met(median(kept(share, q)) >= 0.9),
                        f"{rounds}; the share of that ceiling the pool reaches"))
    big = max(sizes)
    kl, kn = ("list", big), top_key(big)
    q = quiet_of(res[kl], res[kn])
    rows.append(Row(f"fleet {big:,}: listing and sorting the names alone", f"{med(kl, q) * 1e3:.0f} ms",
                    f"{top_label} {med(kn, q):.2f} s", spread([a / b for a, b in zip(secs[kl], secs[kn])], quiet=q),
                    "", "", f"{rounds}; dmiscan's listing and sort alone (list_names): the part of a run no worker "
                    "can share, since the first name in byte order is known only when the last is read"))
    return rows


def load_row(ctx):
    load = ctx.load
    return Row("fleet: the machine's load", f"{load['steps'] - load['disturbed']}/{load['steps']} steps quiet",
               "", "", "", "",
               f"a step is quiet when the rest of the machine used under {ctx.quiet_cores:g} cores while it ran "
               f"(/proc/stat less this process and its children); {load['reruns']} runs made again, "
               f"{load['waited']:.0f} s spent waiting for quiet")


def callgrind_instructions(ctx, argv):
    """Instructions of one run under callgrind (deterministic: one run is enough)."""
    out = os.path.join(ctx.workdir, "cg.out")
    r = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *argv],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if os.path.exists(out):
        os.unlink(out)
    if r.returncode not in (0, 1):
        raise SystemExit(f"fleet: valgrind {' '.join(argv)} exited {r.returncode}: {r.stderr.strip()[-500:]}")
    for line in r.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1].strip())
    raise SystemExit(f"fleet: callgrind gave no count for {argv[0]}")


def case_instructions(ctx):
    """Instructions per dump under callgrind, dmiscan --json --jobs 1 on
    legacy boots (the F-segment scan) and on --efi boots (entry point
    handed over) against the floor program. Each program runs on a
    directory of 1,000 sampled dumps and on one holding the same dumps
    twice; the difference over 1,000 is the cost per dump, with start-up
    and the fleet's fixed costs taken out."""
    if not shutil.which("valgrind"):
        return [Row("fleet: instructions", "not run", note="valgrind not found")]
    once, twice = os.path.join(ctx.workdir, "callgrind-1x"), os.path.join(ctx.workdir, "callgrind-2x")
    os.makedirs(once)
    os.makedirs(twice)
    for p in sample_of(ctx, 1000):
        b = os.path.basename(p)
        os.link(p, os.path.join(once, b))
        os.link(p, os.path.join(twice, "a-" + b))
        os.link(p, os.path.join(twice, "b-" + b))
    count = len(os.listdir(once))

    def per_dump(argv):
        one, two = (callgrind_instructions(ctx, argv + [d]) for d in (once, twice))
        return (two - one) / count, 2 * one - two

    floor, floor_fixed = per_dump([os.path.join(ctx.build, "bench", "fleet_floor")])
    rows = []
    for label, flags, target in (("legacy boots", [], True), ("--efi boots", ["--efi"], False)):
        ds, fixed = per_dump([ctx.dmiscan, "--jobs", "1", "--json", *flags])
        rows.append(Row(f"fleet: instructions per dump, {label}", f"{ds:,.0f} instr", f"floor {floor:,.0f} instr",
                        f"{ds / floor:.1f}x", "<= 3x floor" if target else "", met(ds / floor <= 3) if target else "",
                        f"callgrind, one run each (instruction counts repeat exactly): {count} dumps and the same "
                        f"twice, the difference per dump; fixed costs {fixed:,} instr (floor {floor_fixed:,})" +
                        ("" if target else "; without the legacy F-segment scans: what the hosted side costs")))
    return rows


TEXT_REPORTS = 10000    # reports in the text-report fleet
TEXT_TARGET_US = 20.0   # a text report's target on one core, whole run


def text_fleet(ctx):
    """TEXT_REPORTS dmidecode text reports in one directory: hard links to
    the suite's real reports (tests/text-reports/) in turn: (directory,
    reports, mean bytes)."""
    src = os.path.join(HERE, "..", "tests", "text-reports")
    reports = sorted(os.path.join(src, n) for n in os.listdir(src) if n.endswith(".txt"))
    d = os.path.join(ctx.workdir, "text-reports")
    os.makedirs(d)
    size = 0
    for i in range(TEXT_REPORTS):
        r = reports[i % len(reports)]
        path = os.path.join(d, f"{i:05d}.txt")
        try:
            os.link(r, path)
        except OSError:  # another file system
            shutil.copyfile(r, path)
        size += os.path.getsize(r)
    return d, TEXT_REPORTS, size / TEXT_REPORTS


def text_run(ctx, d, reports, flags):
    """dmiscan --jobs 1 over the text-report fleet: (seconds, peak KiB)."""
    out_path = os.path.join(ctx.workdir, "text-reports.out")
    with open(out_path, "wb") as out:
        elapsed, rc, rss, err = run_once([ctx.dmiscan, "--jobs", "1", *flags, d], out)
    if rc not in (0, 1):
        raise SystemExit(f"fleet: dmiscan {' '.join(flags)} {d} exited {rc}: {err.strip()[:500]}")
    if "--json" in flags:
        with open(out_path, "rb") as f:
            docs = f.read().count(b"\n")
        if docs != reports:
            raise SystemExit(f"fleet: dmiscan wrote {docs} JSON documents for {reports} text reports")
    os.unlink(out_path)
    return elapsed, rss


def case_text_reports(ctx):
    """dmiscan --jobs 1 over 10^4 real dmidecode text reports, plain output
    and --json, in rounds: the whole run per report (reading, recognising and
    rebuilding each report, the boot, the output) against the 20 us target;
    and instructions per report under callgrind (1,000 reports and the same
    twice, the difference)."""
    d, reports, mean = text_fleet(ctx)
    modes = (("plain output", []), ("--json", ["--json"]))
    steps = [((label,), lambda flags=flags: text_run(ctx, d, reports, flags)) for label, flags in modes]
    res = alternate(ctx, steps, "text reports")
    rows = []
    for label, _ in modes:
        runs = res[(label,)]
        q = quiet_of(runs)
        per = [r[0] / reports * 1e6 for r in runs]
        us = median(kept(per, q))
        rows.append(Row(f"text reports {reports:,}: dmiscan --jobs 1, {label}, per report", f"{us:.2f} us",
                        f"target {TEXT_TARGET_US:g} us", spread([p / TEXT_TARGET_US for p in per], quiet=q),
                        f"<= {TEXT_TARGET_US:g} us", met(us <= TEXT_TARGET_US),
                        f"median of the quiet rounds of {ctx.rounds}; {reports / secs_of(runs, q):,.0f} reports/s; "
                        f"tests/text-reports/ in turn, {mean / 1024:.1f} KiB a report; the whole run: reading, "
                        "recognising and rebuilding each report, its boot, its output"))
    if not shutil.which("valgrind"):
        return rows + [Row("text reports: instructions", "not run", note="valgrind not found")]
    once, twice = os.path.join(ctx.workdir, "text-1x"), os.path.join(ctx.workdir, "text-2x")
    os.makedirs(once)
    os.makedirs(twice)
    names = sorted(os.listdir(d))[:1000]
    for n in names:
        os.link(os.path.join(d, n), os.path.join(once, n))
        os.link(os.path.join(d, n), os.path.join(twice, "a-" + n))
        os.link(os.path.join(d, n), os.path.join(twice, "b-" + n))
    for label, flags in modes:
        argv = [ctx.dmiscan, "--jobs", "1", *flags]
        one, two = (callgrind_instructions(ctx, argv + [x]) for x in (once, twice))
        rows.append(Row(f"text reports: instructions per report, {label}", f"{(two - one) / len(names):,.0f} instr",
                        "", "", "", "", f"callgrind, {len(names)} reports and the same twice, the difference per "
                        f"report; fixed costs {2 * one - two:,} instr"))
    return rows


# Cases over the fleet, in order. An audit case goes here.
def case_audit(ctx):
    """dmiscan audit with a 1,000-row table: bench/audit_fleet.py."""
    import audit_fleet  # imported here: it imports this module
    return audit_fleet.case_audit(ctx)


CASES = [case_throughput, case_instructions, case_text_reports, case_audit]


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
        return rows + [load_row(ctx)]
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
    ap.add_argument("--rounds", type=int, default=5,
                    help="rounds of every timed figure, its runs alternating (default 5)")
    add_load_args(ap)
    a = ap.parse_args(argv)
    if a.rounds < 1:
        ap.error("--rounds must be at least 1")
    sizes = sorted({int(x) for x in a.sizes.split(",") if x}) if a.sizes else []
    return Context(os.path.abspath(a.build), os.path.abspath(a.firmware), a.dumps, a.dmidecode_sample,
                   sizes=sizes, jobs=a.jobs, rounds=a.rounds, quiet_cores=a.quiet_cores, reruns=a.reruns,
                   quiet_budget=a.quiet_budget)


def add_load_args(ap):
    ap.add_argument("--quiet-cores", type=float, default=1.0,
                    help="a step during which the rest of the machine used more cores than this is disturbed "
                         "(default 1)")
    ap.add_argument("--reruns", type=int, default=2, help="runs again of a disturbed step (default 2)")
    ap.add_argument("--quiet-budget", type=float, default=180.0,
                    help="seconds the whole run may wait for a quiet machine (default 180)")


def line(r):
    """One row as a line of text (fleet.py and audit_fleet.py run alone)."""
    return (f"{r.case}: {r.value}" + (f" vs {r.bound}" if r.bound else "") + (f" = {r.ratio}" if r.ratio else "") +
            (f" (target {r.target}: {r.met})" if r.target else "") + (f"; {r.note}" if r.note else ""))


def main():
    ctx = context_from_args()
    why = available(ctx)
    if why:
        print(f"fleet: {why}", file=sys.stderr)
        return 2
    t0 = time.perf_counter()
    for r in run(ctx):
        print(line(r))
    print(f"fleet: total {time.perf_counter() - t0:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())

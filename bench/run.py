#!/usr/bin/env python3
"""Runs every benchmark of the project and prints one summary table.

1. bench/dmi_bench under callgrind (--instructions): the module's boot path
   and queries on the simulated host, each case and its lower bound
   alternating in one process; instructions per run, the simulated host's
   services taken out. The primary, reproducible figure.
2. bench/dmi_bench (times): the same pairs interleaved, --rounds rounds of
   --iterations runs each side; the median of the per-round ratios and
   their quartiles.
3. bench/scan_once under callgrind: instructions of one whole
   dmi_scan_machine on the sample machine (inclusive: host calls too).
4. bench/fleet.py: dmiscan --json over generated fleets (10^4, 10^5, 10^6
   dumps) against the floor program, on one core and on every core, the
   --jobs scaling table, dmidecode --from-dump both ways, peak memory,
   instructions per dump, and the audit (bench/audit_fleet.py); every timed
   figure from --fleet-rounds alternating rounds: the median ratio and its
   range.

Exit status: 0 when every figure was measured (targets met or not: no test
asserts a time), 1 when a measurement failed.

Usage: run.py [--build DIR] [--rounds N] [--iterations M] [--dumps N] [--sizes A,B,..]
              [--dmidecode-sample N] [--fleet-rounds N] [--no-fleet]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fleet  # noqa: E402

# (label, dmi_bench case, target ratio of instructions or None). The
# targets are the module's: the scan and the 64 KiB walk within 1.3x of
# their bounds. Small tables' walks are dominated by decoding (allocations,
# string copies), which the walk bound does not do, and the queries' bounds
# are the string routines they must call: no target, the ratio is the
# module's overhead around them.
PAIRS = [
    ("legacy scan, entry point at the first position", "scan/first", 1.3),
    ("legacy scan, entry point at the last position", "scan/last", 1.3),
    ("legacy scan, no entry point", "scan/none", 1.3),
    ("walk + decode, generated sample table", "walk/sample", None),
    ("walk + decode, real-ibm-x3950-m2 (5071 bytes)", "walk/real-ibm-x3950-m2", None),
    ("walk + decode, large table (64 KiB)", "walk/large", 1.3),
    ("dmi_check_system, built-in table", "check/builtin", None),
    ("dmi_check_system, 1,000-row user table", "check/user-1000", None),
    ("dmi_get_date", "date", None),
    ("dmi_get_table legacy rescans (until null)", "get_table/rescans", None),
]

# The simulated host's services: their instructions are the host's, not the
# module's (string routines count as the module's, in cases and bounds).
HOST_SERVICES = {"printk", "__acpi_map_table", "__maddr_to_virt", "__virt_to_maddr", "_xmalloc", "xfree",
                 "pci_conf_read16", "inl", "outl"}


def fail(msg):
    print(f"bench: {msg}", file=sys.stderr)
    sys.exit(1)


def fmt_ns(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.0f} ns"


def bench_exe(build):
    exe = os.path.join(build, "bench", "dmi_bench")
    if not os.access(exe, os.X_OK):
        fail(f"{exe} not built")
    return exe


def run_times(build, rounds, iterations):
    """name -> the time figures dmi_bench prints for each pair."""
    exe = bench_exe(build)
    r = subprocess.run([exe, "--rounds", str(rounds), "--iterations", str(iterations)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        fail(f"{exe} exited {r.returncode}: {r.stderr.strip()[-800:]}")
    return {d["name"]: d for d in map(json.loads, r.stdout.splitlines())}


def dump_figures(path):
    """(trigger name, instructions less the host services' inclusive cost) of one callgrind dump."""
    name, total, host = None, None, 0
    fn = cfn = None
    pending_call = False
    with open(path) as f:
        for line in f:
            if line.startswith("desc: Trigger: Client Request: "):
                name = line[len("desc: Trigger: Client Request: "):].strip()
            elif line.startswith("summary:") or (total is None and line.startswith("totals:")):
                total = int(line.split()[1])
            elif line.startswith("fn="):
                fn = line[3:].strip()
            elif line.startswith("cfn="):
                cfn = line[4:].strip()
            elif line.startswith("calls="):
                pending_call = True
            elif pending_call and line[:1].isdigit() or (pending_call and line[:1] in "+-*"):
                pending_call = False
                if cfn in HOST_SERVICES and fn not in HOST_SERVICES:
                    host += int(line.split()[-1])
    if name is None or total is None:
        fail(f"{path}: not a callgrind dump made by a client request")
    return name, total - host


def run_instructions(build, rounds):
    """name -> {"case": [...], "bound": [...], "less": [...]} instructions per run."""
    exe = bench_exe(build)
    if not shutil.which("valgrind"):
        fail("valgrind not found (scripts/deps.sh installs it)")
    d = tempfile.mkdtemp(prefix="dmi-bench-instr-")
    try:
        out = os.path.join(d, "cg.out")
        r = subprocess.run(["valgrind", "--tool=callgrind", "--compress-strings=no", "--compress-pos=no",
                            f"--callgrind-out-file={out}", exe, "--instructions", "--rounds", str(rounds)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            fail(f"valgrind {exe} --instructions exited {r.returncode}: {r.stderr[-800:]}")
        runs = {}
        for f in os.listdir(d):
            if re.fullmatch(r"cg\.out\.\d+", f):
                tag, n = dump_figures(os.path.join(d, f))
                case, side, _ = tag.split("|")
                runs.setdefault(case, {}).setdefault(side, []).append(n)
        return runs
    finally:
        shutil.rmtree(d, ignore_errors=True)


def median(v):
    v = sorted(v)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def module_functions(exe):
    """Names (up to the parameter list) of the functions in the module's .init.text."""
    r = subprocess.run(["objdump", "-t", "-C", exe], capture_output=True, text=True)
    names = set()
    for line in r.stdout.splitlines():
        parts = line.split(None, 5)
        if len(parts) == 6 and parts[3] == ".init.text" and "F" in parts[2]:
            names.add(parts[5].split("(")[0].strip())
    return names


def callgrind_count(build):
    """Instructions of one whole dmi_scan_machine on the sample machine:
    (inclusive, the module's own functions' share of it)."""
    exe = os.path.join(build, "bench", "scan_once")
    if not os.access(exe, os.X_OK):
        fail(f"{exe} not built")
    if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
        fail("valgrind not found (scripts/deps.sh installs it)")
    d = tempfile.mkdtemp(prefix="dmi-callgrind-")
    try:
        out = os.path.join(d, "callgrind.out")
        # Only inside dmi_scan_machine: the machine's setup is not counted.
        r = subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=dmi_scan_machine",
                            f"--callgrind-out-file={out}", exe],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            fail(f"valgrind {exe} exited {r.returncode}: {r.stderr[-800:]}")
        runs = {}
        for inclusive in ("yes", "no"):
            a = subprocess.run(["callgrind_annotate", f"--inclusive={inclusive}", "--threshold=100", out],
                               capture_output=True, text=True)
            if a.returncode != 0:
                fail(f"callgrind_annotate exited {a.returncode}: {a.stderr[-800:]}")
            runs[inclusive] = a.stdout
    finally:
        shutil.rmtree(d, ignore_errors=True)

    def entries(text):
        for line in text.splitlines():
            m = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+(\S+?):(.*?)(?:\s+\[[^\]]*\])?$", line)
            if m:
                yield int(m.group(1).replace(",", "")), m.group(3).split("(")[0].strip()

    total = next((n for n, name in entries(runs["yes"]) if name == "dmi_scan_machine"), None)
    if total is None:
        fail("callgrind_annotate output has no dmi_scan_machine line")
    mine = module_functions(exe)
    own = sum(n for n, name in entries(runs["no"]) if name in mine)
    return total, own


def table(rows):
    heads = ("case", "figure", "lower bound", "ratio", "target", "met")
    cells = [heads] + [(r.case, r.value, r.bound, r.ratio, r.target, r.met) for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(heads))]
    line = "  ".join("-" * w for w in widths)
    out = [line, "  ".join(h.ljust(w) for h, w in zip(heads, widths)), line]
    for c in cells[1:]:
        out.append("  ".join(v.ljust(w) for v, w in zip(c, widths)).rstrip())
    out.append(line)
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"), help="build directory (default: build)")
    ap.add_argument("--rounds", type=int, default=21, help="timed rounds, case and bound alternating (default 21)")
    ap.add_argument("--iterations", type=int, default=400, help="runs of each side per timed round (default 400)")
    ap.add_argument("--instruction-rounds", type=int, default=3,
                    help="runs of each side under callgrind, alternating (default 3)")
    ap.add_argument("--dumps", type=int, default=None,
                    help="dumps of the audit's fleet and the largest fleet without --sizes (default 10000)")
    ap.add_argument("--dmidecode-sample", type=int, default=1000,
                    help="dumps dmidecode is timed on, one process each (default 1000)")
    ap.add_argument("--sizes", default=None,
                    help="fleet sizes measured, comma-separated (default 10^4, 10^5, 10^6, or N/10 and N with "
                         "--dumps N; fleets past 10^5 hard-link the first 10^5 distinct dumps)")
    ap.add_argument("--fleet-rounds", type=int, default=5,
                    help="rounds of every timed fleet figure, its runs alternating (default 5)")
    ap.add_argument("--no-fleet", action="store_true", help="skip the fleet measurements")
    fleet.add_load_args(ap)
    a = ap.parse_args()
    if a.fleet_rounds < 1:
        ap.error("--fleet-rounds must be at least 1")
    build = os.path.abspath(a.build)
    if a.sizes is None:
        a.sizes = "10000,100000,1000000" if a.dumps is None else f"{max(1, a.dumps // 10)},{a.dumps}"
    if a.dumps is None:
        a.dumps = 10000
    t0 = time.perf_counter()

    instr = run_instructions(build, a.instruction_rounds)
    # The timed module rounds run in one process: the load is read around
    # the whole of them (instructions do not depend on it).
    fleet.wait_for_quiet(fleet.Context(build, "", 0, 0, quiet_cores=a.quiet_cores, quiet_budget=30.0))
    times, module_others = fleet.others_cores(lambda: run_times(build, a.rounds, a.iterations))
    rows, notes = [], []
    for label, case, target in PAIRS:
        if case not in instr or case not in times:
            notes.append(f"{case}: not run (see dmi_bench's own output above)")
            continue
        runs = instr[case]
        less = runs.get("less", [0] * len(runs["case"]))
        cases = [c - l for c, l in zip(runs["case"], less)]
        ratios = [c / b for c, b in zip(cases, runs["bound"])]
        ratio = median(ratios)
        spread = max(ratios) - min(ratios)
        met = "" if target is None else ("met" if ratio <= target else "not met")
        t = times[case]
        rows.append(fleet.Row(label, f"{median(cases):,.0f} instr", f"{median(runs['bound']):,.0f} instr",
                              f"{ratio:.2f}x" + (f" ±{spread / 2:.2f}" if spread > 0.005 else ""),
                              "" if target is None else f"<= {target:g}x", met,
                              f"time {fmt_ns(t['case_ns'])} vs {fmt_ns(t['bound_ns'])}: median ratio "
                              f"{t['ratio']:.2f}x (quartiles {t['ratio_q1']:.2f}-{t['ratio_q3']:.2f}, "
                              f"range {t['ratio_min']:.2f}-{t['ratio_max']:.2f}, {t['rounds']} rounds of "
                              f"{t['iterations']} runs each side)"))
    notes.append(f"instructions: median over {a.instruction_rounds} alternating runs under callgrind, the "
                 "simulated host's services taken out; walk cases less the built-in table pass")
    notes.append(f"module times: the rest of the machine used {module_others:.2f} cores on average while they ran ("
                 + ("quiet" if module_others < a.quiet_cores else f"disturbed: over {a.quiet_cores:g}; read the "
                    "instructions") + ")")

    total, own = callgrind_count(build)
    rows.append(fleet.Row("dmi_scan_machine, sample machine, callgrind", f"{total:,} instr", "", "", "", "",
                          f"inclusive, host calls included; the module's own functions {own:,}"))

    if not a.no_fleet:
        ctx = fleet.Context(build, os.path.abspath(os.path.join(HERE, "..", "..", "shared", "firmware")),
                            a.dumps, a.dmidecode_sample,
                            sizes=sorted({int(x) for x in a.sizes.split(",") if x} | {a.dumps}),
                            rounds=a.fleet_rounds, quiet_cores=a.quiet_cores, reruns=a.reruns,
                            quiet_budget=a.quiet_budget)
        why = fleet.available(ctx)
        if why:
            notes.append(f"fleet: not run: {why}")
        else:
            rows += fleet.run(ctx)
            notes.append(f"fleet: every timed figure is the median over the quiet ones of {a.fleet_rounds} rounds "
                         "(each runs every step once, the order reversed every other round; a step the rest of the "
                         f"machine disturbed, using over {a.quiet_cores:g} cores, is run again up to {a.reruns} "
                         "times); a ratio is the median of the per-round ratios, (a-b; q/R quiet) its range, min-max, "
                         "and the quiet rounds it rests on (all rounds when none was quiet); met or not met is judged "
                         "on the median")

    print()
    print(table(rows))
    for r in rows:
        if r.note:
            notes.append(f"{r.case}: {r.note}")
    for n in notes:
        print(f"  {n}")
    print(f"  total: {time.perf_counter() - t0:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())

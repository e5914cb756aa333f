#!/usr/bin/env python3
"""Runs every benchmark of the project and prints one summary table.

1. bench/dmi_bench (Google Benchmark): the module's boot path and queries on
   the simulated host, each case beside its lower bound (medians of
   --repetitions runs); the ratio is case / lower bound.
2. bench/scan_once under callgrind: instructions of one whole
   dmi_scan_machine on the sample machine (inclusive: host calls too).
3. bench/fleet.py: dmiscan --json over a generated fleet against dmidecode
   --from-dump per dump, and dmiscan's peak memory.

Exit status: 0 when every figure was measured (targets met or not: no test
asserts a time), 1 when a measurement failed.

Usage: run.py [--build DIR] [--repetitions N] [--dumps N] [--dmidecode-sample N] [--no-fleet]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fleet  # noqa: E402

# (label, benchmark, its lower bound, target ratio or None)
PAIRS = [
    ("legacy scan, entry point at the first position", "scan/first", "scan/first/lower", 1.5),
    ("legacy scan, entry point at the last position", "scan/last", "scan/last/lower", 1.5),
    ("legacy scan, no entry point", "scan/none", "scan/none/lower", 1.5),
    ("walk + decode, generated sample table", "walk/sample", "walk/sample/lower", 2.0),
    ("walk + decode, real-ibm-x3950-m2 (5071 bytes)", "walk/real-ibm-x3950-m2", "walk/real-ibm-x3950-m2/lower", 2.0),
    ("walk + decode, large table (64 KiB)", "walk/large", "walk/large/lower", 2.0),
    ("dmi_check_system, built-in table", "check/builtin", "check/builtin/lower", None),
    ("dmi_check_system, 1,000-row user table", "check/user-1000", "check/user-1000/lower", None),
    ("dmi_get_date", "date", "date/lower", None),
    ("dmi_get_table legacy rescans (until null)", "get_table/rescans", "get_table/rescans/lower", None),
]


def fail(msg):
    print(f"bench: {msg}", file=sys.stderr)
    sys.exit(1)


def fmt_ns(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.0f} ns"


def run_benchmarks(build, repetitions):
    exe = os.path.join(build, "bench", "dmi_bench")
    if not os.access(exe, os.X_OK):
        fail(f"{exe} not built")
    fd, out = tempfile.mkstemp(prefix="dmi-bench-", suffix=".json")
    os.close(fd)
    try:
        r = subprocess.run([exe, f"--benchmark_repetitions={repetitions}",
                            "--benchmark_report_aggregates_only=true",
                            f"--benchmark_out={out}", "--benchmark_out_format=json"])
        if r.returncode != 0:
            fail(f"{exe} exited {r.returncode}")
        with open(out) as f:
            doc = json.load(f)
    finally:
        os.unlink(out)
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    results = {}
    for b in doc["benchmarks"]:
        if b.get("error_occurred"):
            fail(f"{b['name']}: {b.get('error_message')}")
        # Medians when repeated, the single run otherwise.
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].split("/iterations:")[0].split("/manual_time")[0]
        if "ns" not in b:
            b["ns"] = b["real_time"] * scale[b["time_unit"]]
        results[name] = b
    return results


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
    heads = ("case", "time", "lower bound", "ratio", "target", "met")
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
    ap.add_argument("--repetitions", type=int, default=3, help="Google Benchmark repetitions; medians are used")
    ap.add_argument("--dumps", type=int, default=10000, help="dumps in the fleet (default 10000)")
    ap.add_argument("--dmidecode-sample", type=int, default=1000,
                    help="dumps dmidecode is timed on, one process each (default 1000)")
    ap.add_argument("--sizes", default="10000,100000,1000000",
                    help="fleet sizes measured, comma-separated (default 10^4, 10^5, 10^6; larger fleets "
                         "hard-link the first 10^5 distinct dumps)")
    ap.add_argument("--no-fleet", action="store_true", help="skip the fleet measurements")
    a = ap.parse_args()
    build = os.path.abspath(a.build)

    results = run_benchmarks(build, a.repetitions)
    rows, notes = [], []
    for label, case, lower, target in PAIRS:
        if case not in results or lower not in results:
            notes.append(f"{case}: not run (see the benchmark's own output above)")
            continue
        c, lo = results[case], results[lower]
        ns, lns = c["ns"], lo["ns"]
        ratio = ns / lns
        met = "" if target is None else ("met" if ratio <= target else "not met")
        rows.append(fleet.Row(label, fmt_ns(ns), fmt_ns(lns), f"{ratio:.2f}x",
                              "" if target is None else f"<= {target:g}x", met))
        if "host_ns" in c:
            extra = f", built-in table pass {fmt_ns(c['builtin_ns'])}" if "builtin_ns" in c else ""
            notes.append(f"{case}: module {fmt_ns(ns)} = whole call {fmt_ns(c['total_ns'])} - "
                         f"replayed host calls {fmt_ns(c['host_ns'])}{extra}")

    total, own = callgrind_count(build)
    rows.append(fleet.Row("dmi_scan_machine, sample machine, callgrind", f"{total:,} instr", "", "", "", "",
                          f"inclusive, host calls included; the module's own functions {own:,}"))

    if not a.no_fleet:
        ctx = fleet.Context(build, os.path.abspath(os.path.join(HERE, "..", "..", "shared", "firmware")),
                            a.dumps, a.dmidecode_sample,
                            sizes=sorted({int(x) for x in a.sizes.split(",") if x} | {a.dumps}))
        why = fleet.available(ctx)
        if why:
            notes.append(f"fleet: not run: {why}")
        else:
            rows += fleet.run(ctx)

    print()
    print(table(rows))
    for r in rows:
        if r.note:
            notes.append(f"{r.case}: {r.note}")
    for n in notes:
        print(f"  {n}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

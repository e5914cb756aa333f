#!/usr/bin/env python3
"""Boots one case of a boot image under QEMU and checks the serial output.

Exit status: 0 the case passed, 1 it failed (a missing QEMU or firmware
too: the message names the install command), 2 usage error.
"""

import argparse
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bootlib  # noqa: E402
import legacy_cases  # noqa: E402

SUITES = {"legacy": legacy_cases.CASES}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--suite", choices=sorted(SUITES), default="legacy", help="which image's cases")
    ap.add_argument("--list", action="store_true", help="print the case names, one per line, and exit")
    ap.add_argument("--case", help="the case to boot")
    ap.add_argument("--image", type=Path, help="the boot image (legacy: the Multiboot ELF)")
    ap.add_argument("--corpus", type=Path, help="firmware corpus directory (optional)")
    ap.add_argument("--timeout", type=float, default=60.0, help="seconds before QEMU is stopped (default 60)")
    ap.add_argument("--save", type=Path, help="write the serial output to this file")
    ap.add_argument("--dmiscan", type=Path,
                    help="dmiscan binary: for cases captured in the corpus, its report on the captured "
                         "bytes must equal the real boot's")
    args = ap.parse_args()

    cases = {c.name: c for c in SUITES[args.suite]}
    if args.list:
        print("\n".join(cases))
        return 0
    if not args.case or not args.image:
        ap.error("--case and --image are required unless --list is given")
    if args.case not in cases:
        ap.error(f"no case {args.case!r} in suite {args.suite}; --list shows them")
    if not args.image.is_file():
        print(f"FAIL: boot image {args.image}: no such file", file=sys.stderr)
        return 1
    case = cases[args.case]

    try:
        facts = bootlib.qemu_facts()
    except bootlib.Unusable as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1

    argv = bootlib.legacy_argv(facts, case, args.image)
    print("boot:", " ".join(repr(a) if (" " in a or not a) else a for a in argv))
    try:
        boot = bootlib.run_qemu(argv, args.timeout)
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    if args.save:
        args.save.write_bytes(boot.serial)
    print(f"QEMU exit status {boot.status} after {boot.seconds:.1f} s; serial output:")
    sys.stdout.write(boot.serial.decode("latin-1"))
    if boot.stderr.strip():
        print("QEMU stderr:\n" + boot.stderr)
    with tempfile.TemporaryDirectory(prefix="dmi-boot-") as work:
        try:
            problems = bootlib.check_legacy(case, facts, boot, args.corpus, args.dmiscan, Path(work))
        except AssertionError as e:
            problems = [str(e)]
    if problems:
        print(f"FAIL: {args.suite}/{case.name}:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    print(f"PASS: {args.suite}/{case.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

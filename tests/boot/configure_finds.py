#!/usr/bin/env python3
"""`make configure` (the step of make build and make test) looks for gnu-efi
again each time: nothing an earlier configure found missing (or present)
stays in the build directory.

Runs `make configure` three times on one fresh build directory, with
DMI_GNU_EFI_PREFIX naming a directory of our own: empty (no EFI image),
then holding links to the real gnu-efi files, as after an install (the
image target appears), then empty again (it goes). The same arguments
every time, so only what is on disk changes.

  configure_finds.py --source DIR [--gnu-efi-prefix /usr]

Exit status: 0 pass, 1 fail.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

FILES = ["include/efi"]  # the headers: all the EFI image takes from gnu-efi


def configure(source: Path, build: Path, prefix: Path) -> tuple:
    p = subprocess.run(["make", "-C", str(source), "configure", f"BUILD={build}",
                        f"CMAKE_FLAGS=-DDMI_GNU_EFI_PREFIX={prefix}"],
                       capture_output=True, text=True, timeout=300)
    if p.returncode != 0:
        raise AssertionError(f"configure failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
    targets = subprocess.run(["cmake", "--build", str(build), "--target", "help"],
                             capture_output=True, text=True, timeout=120).stdout
    has_image = any(line.split()[-1:] == ["dmi_efi_image"] for line in targets.splitlines())
    return has_image, p.stdout


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--source", type=Path, required=True, help="the project's source directory")
    ap.add_argument("--gnu-efi-prefix", type=Path, default=Path("/usr"), help="where gnu-efi really is")
    args = ap.parse_args()
    real = args.gnu_efi_prefix
    absent = [f for f in FILES if not (real / f).exists()]
    if absent:
        print(f"FAIL: gnu-efi is not installed under {real} (no {', '.join(absent)}); "
              "install with: scripts/deps.sh --all", file=sys.stderr)
        return 1
    problems = []
    with tempfile.TemporaryDirectory(prefix="dmi-configure-") as work:
        work = Path(work)
        prefix, build = work / "prefix", work / "build"
        prefix.mkdir()
        steps = [("gnu-efi absent", False), ("gnu-efi installed since", True), ("gnu-efi removed again", False)]
        for what, present in steps:
            for f in FILES:
                link = prefix / f
                if present:
                    link.parent.mkdir(parents=True, exist_ok=True)
                    link.symlink_to(real / f)
                elif link.is_symlink():
                    link.unlink()
            has_image, out = configure(args.source, build, prefix)
            said_missing = "EFI boot image not built" in out
            print(f"{what}: image target {'present' if has_image else 'absent'}; "
                  f"'not built' message {'shown' if said_missing else 'not shown'}")
            if has_image != present or said_missing == present:
                problems.append(f"{what}: expected the image target {'present' if present else 'absent'}, "
                                f"configure said:\n{out}")
    for p in problems:
        print(f"FAIL: {p}", file=sys.stderr)
    if not problems:
        print("pass: each configure found gnu-efi exactly when it was there")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

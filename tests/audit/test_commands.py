#!/usr/bin/env python3
"""dmiscan audit, explain and degrade as a user drives them: the corpus, a
machine that ends in "DMI not present", a sweep, and bad input."""
import glob
import json
import os
import subprocess
import sys
import tempfile

DMISCAN = os.environ["DMISCAN"]
CORPUS = os.environ.get("DMI_FIRMWARE_DIR", "")
MATCH = os.environ["AUDIT_MATCH_FILE"]
failures = []


def run(*args):
    return subprocess.run([DMISCAN] + list(args), capture_output=True, text=True, timeout=300)


def check(cond, what, r=None):
    if not cond:
        extra = f"\n  rc={r.returncode}\n  stdout: {r.stdout[-1500:]}\n  stderr: {r.stderr[-800:]}" if r else ""
        failures.append(what + extra)


def bad_input():
    work = tempfile.mkdtemp(prefix="audit-cli-")
    missing = os.path.join(work, "no-such.bin")
    for cmd in (["explain", missing], ["degrade", missing, "--sweep"], ["audit", missing]):
        r = run(*cmd)
        check(r.returncode == 2 and missing in r.stderr, f"{cmd[0]}: a missing file gives 2 and is named", r)
    junk = os.path.join(work, "junk.bin")
    open(junk, "wb").write(b"not firmware")
    r = run("explain", junk)
    check(r.returncode == 2 and junk in r.stderr, "explain: a file that is no machine gives 2", r)
    bad_match = os.path.join(work, "bad.match")
    open(bad_match, "w").write('ok product_name=x\nbroken nosuchslot=1\n')
    r = run("audit", "--match", bad_match, "--sample")
    check(r.returncode == 2 and bad_match + ":2" in r.stderr, "audit: a bad --match line is named FILE:LINE", r)
    r = run("degrade", "--sample")
    check(r.returncode == 2 and "exactly one of" in r.stderr, "degrade without a mode is a usage error", r)
    r = run("degrade", "--sample", "--flip", "999999")
    check(r.returncode == 2 and "past the table" in r.stderr and r.stdout == "",
          "degrade --flip past the table: an error before anything is written", r)
    r = run("degrade", "--sample", "--truncate", "999999")
    check(r.returncode == 2 and "the table is only" in r.stderr and r.stdout == "",
          "degrade --truncate past the table: an error before anything is written", r)
    # The host options mean the same here as for plain dmiscan.
    for cmd in ("explain", "audit"):
        r = run(cmd, "--efi-smbios", "0x1000", "--sample")
        check(r.returncode == 2 and "inside --memory images" in r.stderr and r.stdout == "",
              f"{cmd}: --efi-smbios without --memory is refused as dmiscan refuses it", r)
    r = run("audit", "--bogus", "--sample")
    check(r.returncode == 2 and "--bogus" in r.stderr, "audit: an unknown option", r)
    for cmd in ("audit", "explain", "degrade"):
        r = run(cmd, "--help")
        check(r.returncode == 0 and f"usage: dmiscan {cmd}" in r.stdout, f"{cmd} --help", r)
    r = run("--help")
    check(all(c in r.stdout for c in ("audit", "explain", "degrade")), "dmiscan --help lists the commands", r)


def corpus():
    dumps = sorted(glob.glob(os.path.join(CORPUS, "*", "dump.bin")))
    for d in dumps:
        for extra in ([], ["--efi"]):
            r = run("explain", *extra, d)
            check(r.returncode == 0 and "agreement:" in r.stdout and "<- taken" in r.stdout,
                  f"explain {' '.join(extra)} {d}", r)
    r = run("explain", "--json", os.path.join(CORPUS, "sb-q35-ep64", "dump.bin"))
    j = json.loads(r.stdout)
    check(j["agrees"] and j["walk"]["stop"] == "end-of-table" and j["candidates"][j["taken"] - 1]["kind"] == "_SM3_",
          "explain --json of the SMBIOS 3 SeaBIOS machine", r)

    # The Lenovo dump with its embedded _DMI_ checksum broken: no candidate, "DMI not present".
    work = tempfile.mkdtemp(prefix="audit-cli-")
    b = bytearray(open(os.path.join(CORPUS, "real-lenovo-thinkpad-t61p", "dump.bin"), "rb").read())
    b[0x15] ^= 1
    bad = os.path.join(work, "lenovo-bad-checksum.bin")
    open(bad, "wb").write(bytes(b))
    r = run("explain", bad)
    check(r.returncode == 1 and "FAIL checksum" in r.stdout and "DMI not present" in r.stdout
          and "no valid entry point" in r.stdout and "agreement:" in r.stdout, "explain of a machine without DMI", r)

    r = run("audit", "--match", MATCH, "--json", *dumps)
    check(r.returncode == 0, "audit of the corpus", r)
    a = json.loads(r.stdout)
    user = {row["ident"]: row for row in a["tables"][1]["rows"]}
    check(a["machines"] == len(dumps), "every dump audited", r)
    check(user["Contoso Orion 9000"]["dead"] and user["AMI firmware"]["broad"], "dead and broad rows in --json", r)
    check(sorted(n["kinds"] for n in a["near_misses"]) == ["blanks", "case", "sibling-slot"], "near misses in --json", r)
    r = run("audit", "--json", CORPUS)
    check(r.returncode == 0 and json.loads(r.stdout)["machines"] == len(dumps) and "README.md" in r.stderr,
          "audit of the corpus directory: one machine per item, the README skipped with a note", r)
    r = run("explain", os.path.join(CORPUS, "sb-q35-ep64"))
    check(r.returncode == 0 and "sb-q35-ep64/dump.bin" in r.stdout, "explain of a corpus item directory", r)
    r = run("audit", "--match", MATCH, *dumps)
    check("near misses: 3" in r.stdout and "dead rows: 2 3 4 7" in r.stdout, "audit text summary", r)

    t850 = os.path.join(CORPUS, "sb-fujitsu-t850", "dump.bin")
    r = run("degrade", t850, "--sweep")
    check(r.returncode == 1 and "first cut that changes the identity or the workarounds" in r.stdout
          and "FSC Primergy T850" in r.stdout and "no longer acts" in r.stdout, "degrade --sweep of the FSC machine", r)
    r = run("degrade", t850, "--truncate", "300")
    check(r.returncode == 0 and "unchanged" in r.stdout, "a cut after the identity structures changes nothing", r)
    r = run("degrade", t850, "--flip", "0x1c:0x00")
    check(r.returncode == 1, "a flipped identity byte changes the outcome", r)
    r = run("degrade", "--json", t850, "--sweep")
    j = json.loads(r.stdout)
    check(j["first_change"] is not None and j["sweep"][0]["cut"] > j["first_change"]["cut"] - 1, "degrade --json sweep", r)


def main():
    bad_input()
    if CORPUS and os.path.isdir(CORPUS):
        corpus()
    else:
        print("SKIP (corpus parts): firmware corpus not found beside the checkout (../shared/firmware)")
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

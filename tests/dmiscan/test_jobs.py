#!/usr/bin/env python3
"""dmiscan --jobs: a fleet booted on N worker processes prints what one
process prints, byte for byte, on stdout and stderr, with the same exit
status, whatever the mix of inputs (nested directories, notes, failed
entries, archives, corpus items, sysfs pairs, text reports) and whatever the
output form. Run by CTest with DMISCAN and DMI_FIRMWARE_DIR set."""
import io
import os
import shutil
import subprocess
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from dmitest import DMISCAN, FIRMWARE, Tmp, have_firmware, machine, sm3_ep, table  # noqa: E402


def run_jobs(jobs, args, cwd=None):
    command = args[:1] if args[:1] in (["audit"], ["explain"], ["degrade"]) else []
    argv = [DMISCAN, *command, "--jobs", str(jobs), *args[len(command):]]
    p = subprocess.run(argv, capture_output=True, timeout=300, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


class Jobs(Tmp):
    def fleet(self):
        """A tree with every kind of entry a fleet directory can hold."""
        # Enough machines that the workers' result rings wrap in every output form.
        for i in range(240):
            self.write(f"flat/{i:03d}.bin", machine(b"Flat %d" % i))
        self.write("nested/a/b/deep.bin", machine(b"Deep"))
        self.write("nested/a/README.md", b"a note, not a machine\n")
        self.write("nested/empty.bin", b"")                      # an input error inside the walk
        self.write("nested/notes.txt", b"also a note\n")
        self.write("nested/short.bin", b"_SM3_")                  # another
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz") as t:
            for name, data in [("m1.bin", machine(b"Tar 1")), ("m2.bin", machine(b"Tar 2")), ("junk.bin", b"no")]:
                info = tarfile.TarInfo(name)
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
        self.write("nested/fleet.tar.gz", buf.getvalue())
        self.write("sysfs/pair/smbios_entry_point", sm3_ep(len(table((b"P", b"", b""))), address=0x1000))
        self.write("sysfs/pair/DMI", table((b"P", b"", b"")))
        os.mkfifo(os.path.join(self.dir, "nested", "a-fifo"))      # refused by type, never opened
        os.makedirs(os.path.join(self.dir, "only-notes"))
        self.write("only-notes/x.md", b"# nothing here\n")        # a directory holding no machine
        # An archive named as a source: its members are shared among the workers.
        pair_table = table((b"Tar pair", b"", b""))
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:xz") as t:
            members = [(f"t/{i:02d}.bin", machine(b"Member %d" % i)) for i in range(30)]
            members[5:5] = [("t/pair/smbios_entry_point", sm3_ep(len(pair_table), address=0x1000)),
                            ("t/README.md", b"a note\n"), ("t/bad.bin", b"no"), ("t/pair/DMI", pair_table),
                            ("t/half/DMI", pair_table)]
            for name, data in members:
                info = tarfile.TarInfo(name)
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
        self.write("fleet.tar.xz", buf.getvalue())
        sources = [os.path.join(self.dir, d) for d in ("flat", "nested", "sysfs", "only-notes", "fleet.tar.xz")]
        if have_firmware():
            sources.append(FIRMWARE)
            sources.append(os.path.join(FIRMWARE, "sb-fujitsu-t850", "dump.bin"))
        sources.append(os.path.join(self.dir, "missing.bin"))
        return sources

    def test_every_output_form_is_the_same_on_any_number_of_workers(self):
        sources = self.fleet()
        forms = [[], ["--json"], ["-s", "system-product-name"], ["--trace"], ["--efi", "--json"],
                 ["--match", os.path.join(os.path.dirname(__file__), "..", "audit", "fleet.match")]]
        for form in forms:
            with self.subTest(form=form):
                one = run_jobs(1, form + sources)
                self.assertEqual(one[0], 2, "the failed entries give status 2")
                self.assertIn(b"Flat 239", one[1])
                self.assertIn(b"a directory holding no machine", one[2])
                self.assertIn(b"is a FIFO", one[2])
                self.assertIn(b"half of a sysfs pair", one[2])
                self.assertIn(b"Member 29", one[1])
                for jobs in (2, 7):
                    self.assertEqual(run_jobs(jobs, form + sources), one, f"--jobs {jobs}")

    def test_explain_and_degrade_are_the_same_on_any_number_of_workers(self):
        sources = self.fleet()
        for form in (["explain"], ["explain", "--json"], ["degrade", "--truncate", "40"],
                     ["degrade", "--json", "--flip", "0x10"]):
            with self.subTest(form=form):
                one = run_jobs(1, form + sources)
                self.assertEqual(one[0], 2, "the failed entries give status 2")
                self.assertIn(b"Member 29", one[1])
                self.assertIn(b"half of a sysfs pair", one[2])
                self.assertEqual(run_jobs(5, form + sources), one, "--jobs 5")

    def test_audit_reports_are_the_same_on_any_number_of_workers(self):
        sources = self.fleet()
        table = os.path.join(os.path.dirname(__file__), "..", "audit", "fleet.match")
        forms = [[], ["--json"], ["--list-machines", "built-in:5"], ["--list-machines", "1:6", "--json"]]
        for form in forms:
            with self.subTest(form=form):
                one = run_jobs(1, ["audit", "--match", table] + form + sources)
                self.assertEqual(one[0], 2, "the failed entries give status 2")
                for jobs in (3, 8):
                    self.assertEqual(run_jobs(jobs, ["audit", "--match", table] + form + sources), one,
                                     f"--jobs {jobs}")

    def test_a_flat_directory_of_one_machine_is_the_same_on_any_number_of_workers(self):
        # The files of a flat directory go to the workers as it is listed, in
        # the file system's order, and print in byte order: copies of one
        # machine (the audit judges an identity once), warnings on stderr and
        # failed entries among them keep their places.
        # 2,000 names make a directory large enough to be listed in a process of its own.
        data = machine(b"Same")
        for i in range(2000):
            self.write(f"same/{i:04d}-one-of-the-copies-of-a-machine.bin",
                       data[:-3] if i % 97 == 5 else b"_SM3_ cut" if i % 89 == 7 else data)
        self.write("same/notes.md", b"a note\n")
        same = os.path.join(self.dir, "same")
        self.assertGreaterEqual(os.stat(same).st_size, 32 << 10)
        table = os.path.join(os.path.dirname(__file__), "..", "audit", "fleet.match")
        for form in ([], ["--json"], ["-s", "system-product-name"], ["audit", "--match", table],
                     ["audit", "--json"]):
            with self.subTest(form=form):
                one = run_jobs(1, form + [same])
                self.assertEqual(one[0], 2, one[2][-500:])
                self.assertIn(b"runs past the end of the file", one[2])
                for jobs in (3, 9):
                    self.assertEqual(run_jobs(jobs, form + [same]), one, f"--jobs {jobs}")

    def test_one_machine_and_the_stream_read_once(self):
        dump = machine(b"Piped")
        for jobs in (1, 4):
            p = subprocess.run([DMISCAN, "-j", str(jobs), "-s", "system-product-name", "-"], input=dump,
                               capture_output=True, timeout=60)
            self.assertEqual((p.returncode, p.stdout), (0, b"Piped\n"), p.stderr)

    def test_stderr_lines_keep_their_place_when_both_outputs_meet(self):
        # Machine 3's dump is cut short: its warning comes between machines 2 and
        # 3 when stdout and stderr are one pipe (2>&1), on any number of workers.
        for i in range(6):
            data = machine(b"M%d" % i)
            self.write(f"meet/{i}.bin", data[:-3] if i == 3 else data)
        for jobs in (1, 4):
            p = subprocess.run([DMISCAN, "-j", str(jobs), "-s", "system-product-name", os.path.join(self.dir, "meet")],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            lines = p.stdout.decode().splitlines()
            self.assertEqual(len(lines), 7, lines)
            self.assertTrue(lines[2].endswith("\tM2") and lines[4].endswith("\tM3"), lines)
            self.assertIn("3.bin: the table", lines[3])
            self.assertIn("runs past the end of the file", lines[3])

    def test_bad_job_counts_are_usage_errors(self):
        for value in ["0", "-1", "x", "1025", ""]:
            with self.subTest(value=value):
                rc, out, err = run_jobs(value, [os.path.join(self.dir, "none")])
                self.assertEqual((rc, out), (2, b""))
                self.assertIn(b"--jobs", err)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The Makefile's way to dmiscan: `make run` names its errors like dmiscan does
(a missing source is exit 2 with nothing on stdout; no source and no readable
tables boots the sample, said on stderr), and the tree configures and builds
the tool without GoogleTest, which only the test suite needs. Run by CTest
with SOURCE_DIR and BUILD_DIR set."""
import os
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["SOURCE_DIR"]
BUILD_DIR = os.environ["BUILD_DIR"]


def make_run(args, env=None):
    """What `make run ARGS=...` runs once dmiscan is built: its last command, as
    make -n prints it, run here (make itself would rebuild the tool under the
    other tests' feet)."""
    plan = subprocess.run(["make", "-n", "-s", "-C", SOURCE_DIR, "run", f"BUILD={BUILD_DIR}", f"ARGS={args}"],
                          capture_output=True, text=True, check=True, timeout=120).stdout.splitlines()
    p = subprocess.run(["sh", "-c", plan[-1]], capture_output=True, env=env, timeout=600)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


class MakeRun(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        # No readable tables, whatever this machine has.
        self.env = dict(os.environ, DMISCAN_SYSFS_ROOT=self._tmp.name)
        self.env.pop("DMISCAN_SAMPLE_FALLBACK", None)

    def tearDown(self):
        self._tmp.cleanup()

    def test_sources(self):
        missing = os.path.join(self._tmp.name, "no", "such", "dump.bin")
        cases = [
            # ARGS, status, stdout holds the sample, stderr holds
            (missing, 2, False, missing + ": cannot read: No such file or directory"),
            (f"--jobs 2 -s bios-vendor {missing}", 2, False, missing + ": cannot read"),
            ("--jobs 2 -s bios-vendor", 0, True, "booting the embedded sample machine instead"),
            ("--json", 0, True, "cannot be read; booting the embedded sample machine instead"),
            ("--sample -s bios-vendor", 0, True, ""),
            ("audit", 0, True, "booting the embedded sample machine instead"),
        ]
        for args, status, sample, err_has in cases:
            with self.subTest(args=args):
                rc, out, err = make_run(args, self.env)
                self.assertEqual(rc, status, err)
                self.assertEqual(b"Northwind" in out, sample, out)
                if status == 2:
                    self.assertEqual(out, b"")
                self.assertIn(err_has, err)

    def test_dmiscan_alone_never_swaps_in_the_sample(self):
        p = subprocess.run([os.path.join(BUILD_DIR, "tools", "dmiscan")], capture_output=True, env=self.env)
        self.assertEqual((p.returncode, p.stdout), (2, b""))
        self.assertNotIn(b"sample machine instead", p.stderr)


class WithoutGoogleTest(unittest.TestCase):
    """A configure that cannot find GoogleTest leaves the tests out (AUTO) or
    fails (DMI_TESTS=ON, as make test asks); the tool is configured either way."""

    def configure(self, *flags):
        with tempfile.TemporaryDirectory(prefix="dmi-nogtest-") as build:
            p = subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", build, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", *flags],
                               capture_output=True, text=True, timeout=300)
            targets = ""
            if p.returncode == 0:
                targets = subprocess.run(["cmake", "--build", build, "--target", "help"],
                                         capture_output=True, text=True, timeout=120).stdout
            return p.returncode, p.stdout + p.stderr, {line.split()[-1] for line in targets.splitlines() if line}

    def test_auto_leaves_the_tests_out(self):
        rc, log, targets = self.configure()
        self.assertEqual(rc, 0, log)
        self.assertIn("GoogleTest not found: the test suite (tests/) is left out", log)
        self.assertIn("dmiscan", targets)
        self.assertNotIn("dmiscan_core_test", targets)

    def test_on_insists(self):
        rc, log, _ = self.configure("-DDMI_TESTS=ON")
        self.assertNotEqual(rc, 0)
        self.assertIn("GTest", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)

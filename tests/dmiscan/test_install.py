#!/usr/bin/env python3
"""dmiscan installed into a temporary prefix: the tool, its man page (read
with man -l) and its bash completion (run in bash). Run by CTest with
DMISCAN, CMAKE and BUILD_DIR set."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

DMISCAN = os.environ.get("DMISCAN", "build/tools/dmiscan")
CMAKE = os.environ.get("CMAKE", "cmake")
BUILD_DIR = os.environ.get("BUILD_DIR", "build")


def every_option_in_help():
    """--name of every option any command's --help lists."""
    names = set()
    for cmd in ([], ["audit"], ["explain"], ["degrade"]):
        out = subprocess.run([DMISCAN, *cmd, "--help"], capture_output=True, text=True, check=True).stdout
        names |= set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*)", out))
    return names


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls._tmp.name, "prefix")
        # As make install does it: --strip.
        p = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix, "--strip"],
                           capture_output=True, text=True)
        if p.returncode != 0:
            raise AssertionError(f"cmake --install failed: {p.stdout}{p.stderr}")
        cls.bin = os.path.join(cls.prefix, "bin", "dmiscan")
        cls.man = os.path.join(cls.prefix, "share", "man", "man1", "dmiscan.1")
        cls.completion = os.path.join(cls.prefix, "share", "bash-completion", "completions", "dmiscan")
        cls.schema = os.path.join(cls.prefix, "share", "dmiscan", "dmiscan.schema.json")

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_files_in_place(self):
        for path in (self.bin, self.man, self.completion, self.schema):
            self.assertTrue(os.path.isfile(path), path)
        with open(self.schema) as f:
            self.assertEqual(json.load(f)["$schema"], "https://json-schema.org/draft/2020-12/schema")
        self.assertTrue(os.access(self.bin, os.X_OK))
        built = subprocess.run([DMISCAN, "--version"], capture_output=True).stdout
        installed = subprocess.run([self.bin, "--version"], capture_output=True)
        self.assertEqual((installed.returncode, installed.stdout), (0, built))
        rc = subprocess.run([self.bin, "--json", "--sample"], capture_output=True).returncode
        self.assertEqual(rc, 0)

    def test_stripped_of_debug_information_only(self):
        """--strip removes the debug information but keeps the symbol table, from
        which audit reads the module's built-in rows and their actions' names."""
        sections = subprocess.run(["readelf", "-SW", self.bin], capture_output=True, text=True, check=True).stdout
        self.assertNotIn(".debug_info", sections)
        self.assertIn(".symtab", sections)
        self.assertLess(os.path.getsize(self.bin), os.path.getsize(DMISCAN))
        p = subprocess.run([self.bin, "audit", "--sample"], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("table built-in: 16 rows", p.stdout)

    def test_man_page_reads_and_names_every_option(self):
        if not shutil.which("man"):
            if os.environ.get("CI") == "true":
                self.fail("man is not installed (scripts/deps.sh --all installs man-db)")
            self.skipTest("man is not installed (scripts/deps.sh --all installs man-db)")
        env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0", LC_ALL="C.UTF-8")
        p = subprocess.run(["man", "-l", "-P", "cat", self.man], capture_output=True, text=True, env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")
        # Plain text: man renders the hyphens of options as '-' (or U+2010 when it hyphenates).
        text = re.sub(r".\x08", "", p.stdout)
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "SOURCES", "BOOT AND HOST OPTIONS", "OUTPUT OPTIONS",
                        "COMMANDS", "MATCH FILE FORMAT", "EXIT STATUS"):
            self.assertIn("\n" + section + "\n", text)
        for cmd in ("audit", "explain", "degrade"):
            self.assertIn("dmiscan " + cmd, text)
        version = subprocess.run([DMISCAN, "--version"], capture_output=True, text=True).stdout.split()[1]
        self.assertIn(version, text)
        for name in every_option_in_help():
            self.assertIn(name, text)

    def complete(self, *words):
        """COMPREPLY of the installed completion for the command line `words`, the last being completed."""
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _dmiscan; '
                  'printf "%s\\n" "${COMPREPLY[@]}"')
        p = subprocess.run(["bash", "-c", script, "bash", self.completion, "dmiscan", *words],
                           capture_output=True, text=True, cwd=self._tmp.name)
        self.assertEqual(p.returncode, 0, p.stderr)
        return sorted(w for w in p.stdout.splitlines() if w)

    def test_bash_completion(self):
        if not shutil.which("bash"):
            self.skipTest("no bash")
        os.makedirs(os.path.join(self._tmp.name, "pair"), exist_ok=True)
        open(os.path.join(self._tmp.name, "pairfile"), "w").close()
        cases = [
            (["au"], ["audit"]),
            (["de"], ["degrade"]),
            (["audit", "--ht"], ["--html"]),
            (["--ma"], ["--match"]),
            (["audit", "--ma"], ["--match", "--max-columns"]),
            (["explain", "--ma"], ["--match"]),
            (["explain", "--sw"], []),
            (["degrade", "--sw"], ["--sweep"]),
            (["--ver"], ["--verbose", "--version"]),
            (["--vers"], ["--version"]),
            (["-s", "system-p"], ["system-product-name"]),
            (["--string", "DMI_PRODUCT_"], ["DMI_PRODUCT_NAME", "DMI_PRODUCT_VERSION"]),
            (["--string", "=", "board_"], ["board_name", "board_vendor", "board_version"]),
            (["--sysfs", "pai"], ["pair"]),
            (["--dump", "pai"], ["pair", "pairfile"]),
            (["--lpc", "pai"], []),
            (["--format", "t"], ["text", "tsv"]),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), want)


if __name__ == "__main__":
    unittest.main(verbosity=2)

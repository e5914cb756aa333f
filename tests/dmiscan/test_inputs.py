#!/usr/bin/env python3
"""dmiscan on the inputs people hold: streams, compressed files, tar archives,
directory trees, dmidecode's text output, the running machine. Run by CTest
with DMISCAN, DMI_FIRMWARE_DIR and DMI_TEXT_REPORTS_DIR set."""
import bz2
import gzip
import io
import json
import lzma
import os
import sqlite3
import shutil
import subprocess
import sys
import tarfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from dmitest import (DMISCAN, FIRMWARE, SLOT_KEYS, Tmp, dump_of, ident_structure, items, machine, record_bytes,  # noqa: E402
                     run, run_json, slurp, sm3_ep, structure, table)

REPORTS = os.environ.get("DMI_TEXT_REPORTS_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "text-reports"))
HAVE_ZSTD = shutil.which("zstd") is not None
HAVE_DMIDECODE = shutil.which("dmidecode") is not None


def run_input(args, data, timeout=60, env=None):
    p = subprocess.run([DMISCAN, *args], input=data, capture_output=True, timeout=timeout, env=env)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def products(out):
    """The product name of each machine record (error records are checked on their own)."""
    recs = [json.loads(line) for line in out.decode().splitlines()]
    return [r["ident"]["product_name"] for r in recs if r["record"] == "machine"]


def sources(out):
    # JSON carries a name's bytes as every string (dmitest.record_text): back to the name.
    recs = [json.loads(line) for line in out.decode().splitlines()]
    return [os.fsdecode(record_bytes(r["source"])) for r in recs if r["record"] == "machine"]


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout


COMPRESSORS = [("gzip", gzip.compress), ("xz", lzma.compress), ("bzip2", bz2.compress)] + \
    ([("zstd", zstd)] if HAVE_ZSTD else [])


class Streams(Tmp):
    def test_every_kind_of_stream(self):
        dump = machine(b"Streamed")
        path = self.write("m.bin", dump)
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)

        def feed():
            with open(fifo, "wb") as f:
                f.write(dump)

        writer = threading.Thread(target=feed)
        writer.start()
        rc, out, err = run("--json", fifo)
        writer.join()
        self.assertEqual((rc, products(out), sources(out)), (0, ["Streamed"], [fifo]), err)
        for args in (["-"], ["/dev/stdin"], ["--dump", "-"]):
            with self.subTest(args=args):
                rc, out, err = run_input(["--json", *args], dump)
                self.assertEqual((rc, products(out), err), (0, ["Streamed"], ""))
        self.assertEqual(sources(run_input(["--json", "-"], dump)[1]), ["<stdin>"])
        # Process substitution: a pipe named /dev/fd/N.
        p = subprocess.run(["bash", "-c", f'"$0" --json <(cat "$1")', DMISCAN, path], capture_output=True, timeout=60)
        self.assertEqual((p.returncode, products(p.stdout)), (0, ["Streamed"]), p.stderr)

    def test_stream_errors(self):
        cases = [
            (["-"], b"", "<stdin>: empty file"),
            (["-"], b"\x00" * 100, "<stdin>: not a machine image"),
            (["-"], gzip.compress(b"")[:-4], "<stdin>"),  # a gzip stream cut short
        ]
        for args, data, problem in cases:
            with self.subTest(problem=problem):
                rc, out, err = run_input(args, data)
                self.assertEqual((rc, out), (2, b""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(problem, err)

    def test_endless_stream_stops_at_the_cap(self):
        for args in (["-"], ["/dev/zero"]):
            with self.subTest(args=args), open("/dev/zero", "rb") as zero:
                p = subprocess.run([DMISCAN, *args], stdin=zero, capture_output=True, timeout=120)
                err = p.stderr.decode()
                self.assertEqual((p.returncode, p.stdout), (2, b""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("larger than 256 MiB", err)


class Compressed(Tmp):
    def test_recognised_by_content_whatever_the_name(self):
        dump = machine(b"Packed")
        for name, compress in COMPRESSORS:
            with self.subTest(name=name):
                path = self.write(f"dump-{name}", compress(dump))  # no telling extension
                for args in ([path], ["--dump", path]):
                    rc, out, err = run("--json", *args)
                    self.assertEqual((rc, products(out), sources(out), err), (0, ["Packed"], [path], ""))
                rc, out, err = run_input(["--json", "-"], compress(dump))
                self.assertEqual((rc, products(out)), (0, ["Packed"]), err)

    def test_without_libarchive_only_compressed_inputs_fail(self):
        # libarchive is loaded when the first compressed file or archive is
        # read: a broken copy first on the library path fails those, by name,
        # and nothing else. gzip and xz are decoded through zlib and liblzma
        # themselves, so they are still read.
        libdir = os.path.join(self.dir, "lib")
        os.makedirs(libdir)
        self.write("lib/libarchive.so.13", b"not a library\n")
        env = dict(os.environ, LD_LIBRARY_PATH=libdir)
        plain = self.write("plain.bin", machine(b"Plain"))
        packed = self.write("packed.bz2", bz2.compress(machine(b"Packed")))
        rc, out, err = run_input(["--json", plain], b"", env=env)
        self.assertEqual((rc, products(out), err), (0, ["Plain"], ""))
        gz = self.write("packed.gz", gzip.compress(machine(b"Gzip")))
        rc, out, err = run_input(["--json", plain, gz], b"", env=env)
        self.assertEqual((rc, products(out), err), (0, ["Plain", "Gzip"], ""))
        rc, out, err = run_input(["--json", plain, packed], b"", env=env)
        self.assertEqual((rc, products(out)), (2, ["Plain"]), err)
        # The rest of the line is the dynamic loader's own reason.
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertTrue(err.startswith(f"dmiscan: {packed}: compressed or a tar archive, and libarchive cannot "
                                       f"be loaded: {libdir}/libarchive.so.13: "), err)

    def test_damaged_or_empty_compressed_files(self):
        packed = gzip.compress(machine())
        cases = [
            ("cut.gz", packed[: len(packed) // 2]),
            ("flipped.gz", packed[:12] + bytes([packed[12] ^ 0xFF]) + packed[13:]),
            ("empty.gz", gzip.compress(b"")),
        ]
        for name, data in cases:
            with self.subTest(name=name):
                path = self.write(name, data)
                rc, out, err = run(path)
                self.assertEqual((rc, out), (2, b""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(path + ":", err)

    def test_decompression_bomb_stops_at_the_cap(self):
        # 300 MiB of one byte, compressed to a few hundred KiB (zeros would read as an empty tar).
        path = os.path.join(self.dir, "bomb.xz")
        with lzma.open(path, "wb", preset=0) as f:
            chunk = b"A" * (1 << 20)
            for _ in range(300):
                f.write(chunk)
        rc, out, err = run(path, timeout=120)
        self.assertEqual((rc, out), (2, b""), err)
        self.assertIn(path + ": larger than 256 MiB", err)


class Archives(Tmp):
    def tarball(self, name, members, mode="w"):
        """members: (name, bytes) for files, (name, None) for directories, (name, ('sym'|'hard', target))."""
        path = os.path.join(self.dir, name)
        with tarfile.open(path, mode) as t:
            for mname, data in members:
                info = tarfile.TarInfo(mname)
                if data is None:
                    info.type = tarfile.DIRTYPE
                    t.addfile(info)
                elif isinstance(data, tuple):
                    info.type = tarfile.SYMTYPE if data[0] == "sym" else tarfile.LNKTYPE
                    info.linkname = data[1]
                    t.addfile(info)
                else:
                    info.size = len(data)
                    t.addfile(info, io.BytesIO(data))
        return path

    def fleet_members(self):
        report = ("# dmidecode 3.5\nSMBIOS 3.0.0 present.\n\nHandle 0x0001, DMI type 1, 27 bytes\n"
                  "System Information\n\tManufacturer: S\n\tProduct Name: FromText\n\tVersion: Not Specified\n\n")
        return [
            ("fleet/", None),
            ("fleet/one.bin", machine(b"One")),
            ("fleet/README.md", b"# notes\n"),
            ("fleet/two.bin.gz", gzip.compress(machine(b"Two"))),
            ("fleet/report.txt", report.encode()),
            ("fleet/notes.txt", b"just notes\n"),
            ("fleet/junk.bin", b"junk"),
            ("fleet/broken.bin", b"_SM3_\0\0"),
            ("fleet/three.bin", machine(b"Three")),
        ]

    def test_tar_fleet_one_machine_per_member_in_archive_order(self):
        members = self.fleet_members()
        plain = self.tarball("fleet.tar", members)
        packed = {"fleet.tar.gz": "w:gz", "fleet.tar.xz": "w:xz", "fleet.tar.bz2": "w:bz2"}
        paths = [plain] + [self.tarball(n, members, m) for n, m in packed.items()]
        if HAVE_ZSTD:
            zst = self.write("fleet.tar.zst", zstd(slurp(plain)))
            paths.append(zst)
        for path in paths:
            with self.subTest(path=os.path.basename(path)):
                rc, out, err = run("--json", path)
                self.assertEqual(rc, 2, err)  # broken.bin: a machine by its anchor, but cut short
                self.assertEqual(products(out), ["One", "Two", "FromText", "Three"])
                self.assertEqual(sources(out)[0], path + ":fleet/one.bin")
                # A member that is no machine by content is skipped and named, like a walk's.
                self.assertEqual(err.splitlines(), [
                    f"dmiscan: {path}:fleet/broken.bin: 7 bytes, shorter than its SMBIOS 3 entry point (24 bytes)",
                    f"dmiscan: skipped 3 files that are not machines: {path}:fleet/README.md, {path}:fleet/notes.txt, "
                    f"{path}:fleet/junk.bin",
                ])
        # From a pipe, streamed.
        rc, out, err = run_input(["--json", "-"], slurp(paths[1]))
        self.assertEqual(products(out), ["One", "Two", "FromText", "Three"], err)
        self.assertEqual(sources(out)[0], "<stdin>:fleet/one.bin")

    def test_members_that_are_no_machine_and_archives_cut_short(self):
        path = self.tarball("links.tar", [("a.bin", machine(b"A")), ("sym.bin", ("sym", "a.bin")),
                                          ("hard.bin", ("hard", "a.bin")), ("b.bin", machine(b"B"))])
        rc, out, err = run("--json", path)
        self.assertEqual((rc, products(out)), (2, ["A", "A", "B"]))
        self.assertEqual(sources(out), [path + ":a.bin", path + ":hard.bin", path + ":b.bin"])
        self.assertEqual(err.splitlines(), [f"dmiscan: {path}:sym.bin: a symbolic link in the archive, not a machine"])
        # A compressed archive cut inside its second member: the first still runs.
        whole = slurp(self.tarball("cut.tar.gz", [("a.bin", machine(b"A")), ("b.bin", os.urandom(200000))], "w:gz"))
        cut = self.write("cut2.tar.gz", whole[: len(whole) * 3 // 4])
        rc, out, err = run("--json", cut)
        self.assertEqual((rc, products(out)), (2, ["A"]), err)
        self.assertIn(cut, err)
        # An archive holding nothing.
        empty = self.tarball("empty.tar", [("d/", None)])
        rc, out, err = run(empty)
        self.assertEqual((rc, out), (2, b""))
        self.assertIn(f"{empty}: an archive holding no file", err)

    def test_hard_links_are_the_member_they_name(self):
        """GNU tar stores a file with several names once: every later name is a
        link to the first, and boots as that member's bytes. Kept bytes are
        bounded: past them a file is read again, a stream cannot be."""
        copies = os.path.join(self.dir, "copies")
        os.makedirs(copies)
        first = self.write("copies/host0000.bin", machine(b"Same"))
        for i in range(1, 200):
            os.link(first, os.path.join(copies, f"host{i:04}.bin"))
        packed = os.path.join(self.dir, "copies.tar.gz")
        with tarfile.open(packed, "w:gz") as t:  # tarfile, like GNU tar, stores the later names as links
            for name in sorted(os.listdir(copies)):
                t.add(os.path.join(copies, name), arcname=name)
        for jobs in ("1", "4"):
            rc, out, err = run("--json", "--jobs", jobs, packed)
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual(products(out), ["Same"] * 200)
            self.assertEqual(sources(out)[-1], packed + ":host0199.bin")
        # A link whose target was read 20 MiB before it: read again from the file, refused from a stream.
        filler = [(f"fill{i}.dat", bytes(5 << 20)) for i in range(4)]
        far = self.tarball("far.tar.gz", [("t.bin", machine(b"Far"))] + filler + [("link.bin", ("hard", "t.bin")),
                                                                                 ("gone.bin", ("hard", "nowhere"))], "w:gz")
        rc, out, err = run("--json", far)
        self.assertEqual((rc, products(out)), (2, ["Far", "Far"]), err)
        self.assertIn(f"{far}:gone.bin: a hard link to nowhere, which the archive holds no readable member of", err)
        rc, out, err = run_input(["--json", "-"], slurp(far))
        self.assertEqual((rc, products(out)), (2, ["Far"]), err)
        self.assertIn("<stdin>:link.bin: a hard link to t.bin, read more than 16 MiB before it in a stream", err)

    def test_zip_and_other_archive_formats(self):
        """Any archive libarchive reads, recognised by its magic: members in the
        order the archive stores them, a directory of notes skipped as in a tar."""
        import zipfile
        path = os.path.join(self.dir, "fleet.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("fleet/", b"")
            z.writestr("fleet/z.bin", machine(b"Zed"))
            z.writestr("fleet/README.md", b"# notes\n")
            z.writestr("fleet/a.txt", text_report("FromText"))
            z.writestr("fleet/m.bin.gz", gzip.compress(machine(b"Packed")))
        for args in (["--json", path], ["--json", "--jobs", "3", path]):
            rc, out, err = run(*args)
            self.assertEqual(rc, 0, err)
            self.assertEqual(products(out), ["Zed", "FromText", "Packed"])
            self.assertEqual(err, f"dmiscan: skipped 1 file that is not a machine: {path}:fleet/README.md\n")
        rc, out, err = run_input(["-s", "product_name", "-"], slurp(path))
        self.assertEqual(out.decode().splitlines(), ["<stdin>:fleet/z.bin\tZed", "<stdin>:fleet/a.txt\tFromText",
                                                     "<stdin>:fleet/m.bin.gz\tPacked"], err)
        rc, _, err = run("--dump", path)
        self.assertIn("an archive holds a fleet", err)

    def test_sysfs_pairs_in_an_archive_are_one_machine_each(self):
        def pair(product, address):
            tbl = table((b"V", b"1", b""), (b"S", product, b""))
            return sm3_ep(len(tbl), address=address), tbl

        ep1, t1 = pair(b"Host1", 0x7FFF0000)
        ep2, t2 = pair(b"Host2", 0xE0000)
        path = self.tarball("pairs.tar.gz", [
            ("host1/smbios_entry_point", ep1), ("host1/DMI", t1),
            ("host2/DMI", t2), ("other.bin", machine(b"Between")), ("host2/smbios_entry_point", ep2),
            ("lone/smbios_entry_point", ep1),
        ], "w:gz")
        rc, out, err = run("--json", path)
        self.assertEqual((rc, products(out)), (2, ["Host1", "Between", "Host2"]), err)
        self.assertEqual(sources(out), [path + ":host1", path + ":other.bin", path + ":host2"])
        docs = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual([d["tables"][0]["base"] for d in (docs[0], docs[2])], [0x7FFF0000, 0xE0000])
        self.assertEqual(err, f"dmiscan: {path}:lone/smbios_entry_point: half of a sysfs pair; the archive "
                              "holds no DMI beside it\n")

    def test_explain_and_degrade_report_each_machine_of_a_fleet(self):
        path = self.tarball("two.tar", [("a.bin", machine(b"A")), ("b.bin", machine(b"B")), ("c.bin", b"no")])
        self.assertIn("an archive holds a fleet", run("--dump", path)[2])
        rc, out, err = run("explain", path)
        self.assertEqual(rc, 0, err)  # the member that is no machine is skipped
        heads = [line for line in out.decode().splitlines() if line.startswith("explain: ")]
        self.assertEqual([h.split()[1] for h in heads], [path + ":a.bin", path + ":b.bin"])
        self.assertIn("\n\nexplain: " + path + ":b.bin", out.decode(), "a blank line between two")
        self.assertIn(path + ":c.bin", err)
        # A machine with no table to damage is one line on stderr and no empty report.
        fseg = bytearray(65536)
        fseg[0x100:0x104] = b"_SM_"  # an anchor where the scan looks, with nothing valid behind it
        fleet = self.tarball("three.tar", [("a.bin", machine(b"A")), ("f.bin", bytes(fseg)), ("b.bin", machine(b"B"))])
        rc, out, err = run("degrade", "--truncate", "40", fleet)
        self.assertEqual(rc, 2, err)
        self.assertIn("f.bin@0xf0000: no table is mapped", err)
        self.assertEqual(out.decode().count("\n\ndegrade: "), 1, out)
        self.assertNotIn(b"\n\n\n", out)
        rc, out, err = run("degrade", "--json", "--truncate", "40", path)
        docs = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual([(d["record"], d["source"]) for d in docs],
                         [("degrade", path + ":a.bin"), ("degrade", path + ":b.bin")], err)
        # One machine, compressed, from a pipe: explain reads it once.
        rc, out, err = run_input(["explain", "-"], gzip.compress(machine(b"A")))
        self.assertEqual(rc, 0, err)
        self.assertIn(b"explain: <stdin>", out)


class Directories(Tmp):
    def test_tree_walked_depth_first_in_byte_order(self):
        dump = machine()
        pair_tbl = table((b"V", b"1", b""), (b"S", b"Pair", b""))
        for name in ("fleet/a/b/y.bin", "fleet/a/x.bin", "fleet/a.bin", "fleet/c/dump.bin", "fleet/\xe9.bin",
                     "fleet/Z.bin"):
            self.write(name, dump)
        self.write("fleet/c/expected.json", b"{}")  # a corpus item: its dump only
        self.write("fleet/p/smbios_entry_point", sm3_ep(len(pair_tbl), address=0x100000))
        self.write("fleet/p/DMI", pair_tbl)
        self.write("fleet/a/README.md", b"notes")
        self.write("fleet/d/e/f/g.bin.gz", gzip.compress(dump))
        fleet = os.path.join(self.dir, "fleet")
        rc, out, err = run("--json", fleet)
        self.assertEqual(rc, 0, err)
        rel = [os.path.relpath(s, fleet) for s in sources(out)]
        self.assertEqual(rel, ["Z.bin", "a/b/y.bin", "a/x.bin", "a.bin", "c/dump.bin", "d/e/f/g.bin.gz", "p",
                               "\xe9.bin"])
        self.assertEqual(err, f"dmiscan: skipped 1 file that is not a machine: {fleet}/a/README.md\n")

    def test_files_of_every_size_in_a_walk_are_read_whole(self):
        # A walk reads its files without asking their size first: the product
        # name sits in the last structure, after OEM structures that put it
        # around 4 KiB, 68 KiB (the first read) and 900 KiB (below the F segment).
        oem = structure(0x80, 0, bytes(251))
        for want in (4000, 68 << 10, (68 << 10) + 4096, 900 << 10):
            bios = ident_structure(0, 0x18, (4, 5, 8), (b"V", b"1", b""))
            system = ident_structure(1, 0x1B, (4, 5, 6), (b"S", b"Last", b""))
            fill = oem * max(0, (want - 0x20 - len(bios) - len(system)) // len(oem) + 1)
            tbl = bios + fill + system + structure(127, 0x7F00, b"")
            self.write(f"fleet/{want:08d}.bin", dump_of(sm3_ep(len(tbl)), tbl))
        fleet = os.path.join(self.dir, "fleet")
        for jobs in ("1", "3"):
            rc, out, err = run("--json", "--jobs", jobs, fleet)
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual(products(out), ["Last"] * 4)

    def test_link_back_up_the_tree_is_reported_not_followed(self):
        self.write("fleet/sub/m.bin", machine())
        os.symlink("..", os.path.join(self.dir, "fleet", "sub", "up"))
        fleet = os.path.join(self.dir, "fleet")
        rc, out, err = run("--json", fleet, timeout=20)
        self.assertEqual((rc, len(sources(out))), (2, 1), err)
        self.assertEqual(err.splitlines(), [
            f"dmiscan: {fleet}/sub/up: a link back to a directory already being walked; not walked again"])

    def test_many_notes_make_one_short_line(self):
        for i in range(3000):
            self.write(f"fleet/note{i:05}.md", b"n")
        self.write("fleet/m.bin", machine())
        fleet = os.path.join(self.dir, "fleet")
        rc, out, err = run("--json", fleet)
        self.assertEqual((rc, len(sources(out))), (0, 1), err)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1)
        self.assertLess(len(lines[0]), 400)
        self.assertTrue(lines[0].startswith(f"dmiscan: skipped 3000 files that are not machines: {fleet}/note00000.md, "))
        self.assertTrue(lines[0].endswith(f"{fleet}/note00004.md and 2995 more (--verbose names them all)"), lines[0])


def text_report(product):
    return ("# dmidecode 3.5\nSMBIOS 3.0.0 present.\n\nHandle 0x0001, DMI type 1, 27 bytes\n"
            f"System Information\n\tManufacturer: S\n\tProduct Name: {product}\n\tVersion: Not Specified\n\n").encode()


class CollectionFolders(Tmp):
    """A folder per host, as fleets are collected: dmidecode's text beside the
    other files a collector keeps. The machines are read, the rest skipped and
    counted on one line; the run's own output is never one of its inputs."""

    EXTRA = ("dmesg.log", "lshw.json", "meminfo", "uname")

    def setUp(self):
        super().setUp()
        self.coll = os.path.join(self.dir, "coll")
        for host, product in (("web01", "Alpha"), ("web02", "Beta")):
            self.write(f"coll/{host}/dmidecode.txt", text_report(product))
            for extra in self.EXTRA:
                self.write(f"coll/{host}/{extra}", f"{extra} of {host}\n".encode())
        self.skipped = [f"{self.coll}/{h}/{x}" for h in ("web01", "web02") for x in self.EXTRA]

    def test_machines_read_the_rest_counted(self):
        for jobs in ("1", "3"):
            rc, out, err = run("-s", "product_name", "--jobs", jobs, self.coll)
            self.assertEqual(rc, 0, err)
            self.assertEqual(out.decode(), f"{self.coll}/web01/dmidecode.txt\tAlpha\n{self.coll}/web02/dmidecode.txt\tBeta\n")
            self.assertEqual(err, "dmiscan: skipped 8 files that are not machines: " + ", ".join(self.skipped[:5]) +
                             " and 3 more (--verbose names them all)\n")
        rc, out, err = run("-s", "product_name", "--verbose", self.coll)
        self.assertEqual(err.splitlines(), ["dmiscan: skipped 8 files that are not machines:"] +
                         [f"dmiscan:   {p}" for p in self.skipped])
        # A broken machine among them stays an error; the exit status says so.
        self.write("coll/web03/dump.bin", machine()[:12])
        rc, out, err = run("-s", "product_name", self.coll)
        self.assertEqual(rc, 2, err)
        self.assertIn(f"{self.coll}/web03\terror\t{self.coll}/web03/dump.bin: 12 bytes, shorter", out.decode())

    def test_own_output_is_not_read(self):
        out_path = os.path.join(self.coll, "inventory.jsonl")
        for attempt in ("new", "again"):
            with open(out_path, "wb") as f:
                p = subprocess.run([DMISCAN, "--json", self.coll], stdout=f, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(p.returncode, 0, (attempt, p.stderr))
            self.assertEqual([r["ident"]["product_name"] for r in map(json.loads, slurp(out_path).splitlines())],
                             ["Alpha", "Beta"], attempt)
            self.assertIn(f"{out_path} (this run's output)", p.stderr.decode())

    def test_own_database_is_not_read(self):
        # --output FILE in the walked directory: the database it replaces is
        # not read as a machine (the new one beside it is a dot name).
        db = os.path.join(self.coll, "inventory.db")
        for attempt, own in (("new", []), ("again", [f"dmiscan:   {db} (this run's output)"])):
            p = subprocess.run([DMISCAN, "--format", "sqlite", "--output", db, "--verbose", self.coll],
                               capture_output=True, timeout=60)
            self.assertEqual(p.returncode, 0, (attempt, p.stderr))
            self.assertEqual([l for l in p.stderr.decode().splitlines() if db in l], own, attempt)
            with sqlite3.connect(db) as c:
                self.assertEqual([r[0] for r in c.execute('SELECT "system-product-name" FROM machines ORDER BY id')],
                                 ["Alpha", "Beta"], attempt)

    def test_a_dump_bin_directory_hides_nothing(self):
        self.write("coll/db01/dump.bin", machine(b"Db"))
        self.write("coll/db01/expected.json", b"{}")
        beside = self.write("coll/db01/second.bin", machine(b"Second"))
        self.write("coll/db01/below/third.bin", machine(b"Third"))
        rc, out, err = run("-s", "product_name", self.coll)
        self.assertEqual(rc, 0, err)
        self.assertEqual([l.split("\t") for l in out.decode().splitlines()],
                         [[f"{self.coll}/db01/dump.bin", "Db"], [f"{self.coll}/db01/below/third.bin", "Third"],
                          [f"{self.coll}/web01/dmidecode.txt", "Alpha"], [f"{self.coll}/web02/dmidecode.txt", "Beta"]])
        self.assertIn("dmiscan: 1 machine beside a dump.bin not read (its directory is read as that dump; name a "
                      f"file to read it): {beside}\n", err)

    def test_include_exclude_files_from(self):
        web01, web02 = f"{self.coll}/web01/dmidecode.txt", f"{self.coll}/web02/dmidecode.txt"
        listed = os.path.join(self.dir, "list")
        with open(listed, "wb") as f:
            f.write(f"{web02}\n\n{self.coll}/web01/uname\n".encode())
        cases = [
            (["--include", "dmidecode.txt", self.coll], 0, [web01, web02]),
            (["--include", "*.txt", "--exclude", "web01", self.coll], 0, [web02]),
            (["--exclude", "web0[12]/*", self.coll], 2, []),  # a directory holding no machine
            (["--include", "web02/*", self.coll], 0, [web02]),
            (["--files-from", listed], 2, [web02]),           # uname named: not a machine, an error
            (["--files-from", listed, "--exclude", "uname"], 0, [web02]),
            (["-T", "-", "-0"], 0, [web01, web02]),
        ]
        for args, status, want in cases:
            with self.subTest(args=args):
                stdin = f"{web01}\0{web02}\0".encode() if "-0" in args else b""
                rc, out, err = run_input(["--json", *args], stdin)
                self.assertEqual(rc, status, err)
                self.assertEqual(sources(out), want, err)
        rc, out, err = run("-0", self.coll)
        self.assertEqual(rc, 2)
        self.assertIn("-0 says how --files-from lists are separated", err)


def oracle_ident(text):
    """The identity as a report states it, read here on its own: the first
    structure of each identity type that gives a field fills it; "Not
    Specified" is no string."""
    fields = {0: [("Vendor", "bios_vendor"), ("Version", "bios_version"), ("Release Date", "bios_date")],
              1: [("Manufacturer", "sys_vendor"), ("Product Name", "product_name"), ("Version", "product_version")],
              2: [("Manufacturer", "board_vendor"), ("Product Name", "board_name"), ("Version", "board_version")]}
    ident = dict.fromkeys(SLOT_KEYS)
    kind = None
    for line in text.split("\n"):
        if line.startswith("Handle 0x"):
            kind = int(line.split("DMI type ")[1].split(",")[0])
            continue
        if kind in fields and line.startswith("\t") and not line.startswith("\t\t") and ": " in line:
            label, value = line[1:].split(": ", 1)
            for want, key in fields[kind]:
                if label == want and value not in ("Not Specified", "<BAD INDEX>") and ident[key] is None:
                    ident[key] = value
    return ident


class TextReports(Tmp):
    def reports(self):
        if not os.path.isdir(REPORTS):
            self.skipTest(f"text reports not found at {REPORTS}")
        return sorted(os.path.join(REPORTS, f) for f in os.listdir(REPORTS) if f.endswith(".txt"))

    def test_every_shared_report_gives_the_identity_it_states(self):
        reports = self.reports()
        self.assertEqual(len(reports), 25)
        for path in reports:
            with self.subTest(report=os.path.basename(path)):
                rc, docs, err = run_json(path)
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(docs[0]["present"])
                text = slurp(path, "r", encoding="latin-1")
                self.assertEqual(docs[0]["ident"], oracle_ident(text))
                table_at = [l for l in text.split("\n") if l.startswith("Table at 0x")]
                self.assertEqual(docs[0]["tables"][0]["base"], int(table_at[0][len("Table at "):-1], 16))

    def test_a_directory_of_reports_is_a_fleet_not_notes(self):
        reports = self.reports()
        rc, docs, err = run_json(REPORTS)
        self.assertEqual(rc, 0, err)
        self.assertEqual([d["source"] for d in docs], reports)
        self.assertEqual(err, f"dmiscan: skipped 1 file that is not a machine: {os.path.join(REPORTS, 'README.md')}\n")

    def test_reports_made_from_the_corpus_give_the_dumps_identity(self):
        if not os.path.isdir(FIRMWARE):
            self.skipTest(f"firmware corpus not found at {FIRMWARE}")
        if not HAVE_DMIDECODE:
            self.skipTest("dmidecode not installed")
        checked = 0
        for item in items():
            for dump in ("dump.bin", "dump-smbios2.bin"):
                path = os.path.join(FIRMWARE, item, dump)
                if not os.path.exists(path):
                    continue
                _, want, _ = run_json(path)
                for flags in ([], ["-u"]):
                    with self.subTest(item=item, dump=dump, flags=flags):
                        text = subprocess.run(["dmidecode", *flags, "--from-dump", path], capture_output=True,
                                              check=True).stdout
                        report = self.write(f"{item}-{dump}{''.join(flags)}.txt", text)
                        rc, got, err = run_json(report)
                        self.assertEqual((rc, err), (0, ""))
                        self.assertEqual(got[0]["ident"], want[0]["ident"])
                        self.assertEqual(got[0]["bios_date"], want[0]["bios_date"])
                        checked += 1
        self.assertGreater(checked, 20)

    def test_a_file_of_several_reports_is_a_machine_each(self):
        # Pasted one after another, another program's line first, the middle
        # one from a machine without tables: three machines, in order, at
        # every --jobs, loose or in an archive; the exit status is the
        # highest (1: "DMI not present").
        one, three = self.reports()[:2]
        text = (b"[proxychains] DLL init: proxychains-ng 4.16\n" + slurp(one) +
                b"# dmidecode 3.3\n# No SMBIOS nor DMI entry point found, sorry.\n" + slurp(three))
        path = self.write("pasted.txt", text)
        archive = self.write("pasted.tar", b"")
        with tarfile.open(archive, "w") as t:
            t.add(path, arcname="pasted.txt")
        for source, name in [(path, path), (archive, archive + ":pasted.txt")]:
            for jobs in ("1", "4"):
                with self.subTest(source=source, jobs=jobs):
                    rc, out, err = run("--json", "--jobs", jobs, source)
                    self.assertEqual(rc, 1, err)
                    self.assertEqual(sources(out), [name, name + "#2", name + "#3"])
                    recs = [json.loads(line) for line in out.decode().splitlines()]
                    self.assertEqual([r["present"] for r in recs], [True, False, True])
                    self.assertEqual(err.count("line 1 is not dmidecode's"), 1, err)

    def test_text_is_no_dump_and_help_says_what_text_cannot_say(self):
        path = self.write("r.txt", b"# dmidecode 3.3\nSMBIOS 3.0.0 present.\n\nHandle 0x0000, DMI type 0, 24 bytes\n")
        rc, out, err = run("--dump", path)
        self.assertEqual((rc, out), (2, b""))
        self.assertIn("dmidecode's text output, not a --dump-bin file", err)
        # The man page (made from the same tables as --help, beside the tool in the build) says it.
        page = " ".join(slurp(os.path.join(os.path.dirname(DMISCAN), "dmiscan.1"), "r").split())
        self.assertIn('a string stored as "Not Specified" looks like string number 0', page)
        self.assertIn('bytes dmidecode printed as "."', page)


class Running(Tmp):
    """The running machine through DMISCAN_SYSFS_ROOT, a tree standing for /sys."""

    def root(self, efi):
        tbl = table((b"Live", b"1", b""), (b"S", b"Running", b""))
        self.write("sys/firmware/dmi/tables/smbios_entry_point", sm3_ep(len(tbl), address=0x7FFF000))
        self.write("sys/firmware/dmi/tables/DMI", tbl)
        if efi:
            os.makedirs(os.path.join(self.dir, "sys/firmware/efi"))
        return os.path.join(self.dir, "sys")

    def env(self, root):
        return dict(os.environ, DMISCAN_SYSFS_ROOT=root)

    def test_boot_kind_follows_the_machine(self):
        for efi in (False, True):
            root = self.root(efi)
            cases = [([], "efi" if efi else "legacy"), (["--legacy"], "legacy"), (["--efi"], "efi")]
            for args, boot in cases:
                with self.subTest(efi=efi, args=args):
                    rc, out, err = run_input(["--json", *args], b"", env=self.env(root))
                    self.assertEqual((rc, err), (0, ""))
                    doc = json.loads(out)
                    self.assertEqual((doc["source"], doc["boot"]), (root + "/firmware/dmi/tables", boot))
                    self.assertEqual(doc["ident"]["product_name"], "Running")
            rc, out, _ = run_input([], b"", env=self.env(root))
            self.assertIn(b"(EFI boot)" if efi else b"(legacy boot)", out.split(b"\n")[0])
            shutil.rmtree(root)
        rc, out, err = run_input(["--efi", "--legacy"], b"", env=self.env(self.dir))
        self.assertEqual((rc, out), (2, b""))
        self.assertIn("--efi and --legacy", err)

    def test_unreadable_tables_are_an_error_never_the_sample(self):
        missing = os.path.join(self.dir, "nothing")
        for args in ([], ["--json"], ["-s", "system-product-name"]):
            with self.subTest(args=args):
                rc, out, err = run_input(args, b"", env=self.env(missing))
                self.assertEqual((rc, out), (2, b""))
                self.assertTrue(err.startswith(f"dmiscan: {missing}/firmware/dmi/tables: cannot read: No such file or "
                                               "directory ("), err)
                # Root is told something root can use.
                self.assertEqual("run as root" in err, os.geteuid() != 0, err)
                self.assertIn("--sample)\n", err)
        # The tables as root keeps them: readable by root only, read by another user.
        root = self.root(False)
        os.chmod(os.path.join(root, "firmware/dmi/tables/DMI"), 0o400)
        if os.geteuid() == 0:
            setpriv = shutil.which("setpriv")
            if not setpriv:
                self.skipTest("running as root without setpriv: cannot read as another user")
            for d in (self.dir, root, os.path.join(root, "firmware"), os.path.join(root, "firmware/dmi"),
                      os.path.join(root, "firmware/dmi/tables")):
                os.chmod(d, 0o755)
            cmd = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", DMISCAN]
        else:
            os.chmod(os.path.join(root, "firmware/dmi/tables/DMI"), 0)
            cmd = [DMISCAN]
        p = subprocess.run(cmd, capture_output=True, env=self.env(root), timeout=30)
        self.assertEqual((p.returncode, p.stdout), (2, b""), p.stderr)
        self.assertEqual(p.stderr.decode(), f"dmiscan: {root}/firmware/dmi/tables/DMI: cannot read: Permission denied "
                                             "(run as root: the tables are readable by root only; or name a source, "
                                             "or --sample)\n")
        # The sample is there when named.
        rc, out, err = run_input(["--sample", "-s", "system-product-name"], b"", env=self.env(missing))
        self.assertEqual((rc, out, err), (0, b"NW-4200 Workstation\n", ""))


class MatchWords(Tmp):
    def test_invisible_bytes_in_bare_words_are_refused(self):
        dump = self.write("m.bin", machine())
        cases = [
            (b"row product_name=P\rx\n", "m.match:1: control byte 0x0d in column 19 of a bare word; write it "
                                         "inside quotes as \\x0d"),
            (b"ok\nrow product_name=P\x0b\n", "m.match:2: control byte 0x0b in column 19"),
            (b"row\x0c product_name=P\n", "m.match:1: control byte 0x0c in column 4"),
            (b"\xef\xbb\xbfrow product_name=P\n", "m.match:1: a UTF-8 byte-order mark in column 1 (save the file "
                                                   "without one)"),
            (b"row product_name=P\xef\xbb\xbf\n", "m.match:1: a UTF-8 byte-order mark in column 19 of a bare word"),
        ]
        for text, error in cases:
            with self.subTest(text=text):
                m = self.write("m.match", text)
                rc, out, err = run("--match", m, dump)
                self.assertEqual((rc, out), (2, b""))
                self.assertTrue(err.startswith(f"dmiscan: {os.path.dirname(m)}/{error}"), err)
                self.assertEqual(len(err.splitlines()), 1)
        # Line ends of CR LF and quoted control bytes still work.
        m = self.write("m.match", b"row product_name=P\r\nquoted product_name=\"P\\x0d\"\r\n")
        rc, docs, err = run_json("--match", m, dump)
        self.assertEqual((rc, docs[0]["matches"]), (0, [{"table": m, "row": 1, "ident": "row"}]), err)


if __name__ == "__main__":
    unittest.main(verbosity=2)

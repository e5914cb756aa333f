#!/usr/bin/env python3
"""The audit's HTML page in a real browser: headless Chromium loads the page
written for the firmware corpus and a user table, and the test reads what a
person would see from the rendered DOM and from a screenshot."""
import glob
import html.parser
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

DMISCAN = os.environ["DMISCAN"]
CORPUS = os.environ.get("DMI_FIRMWARE_DIR", "")
MATCH = os.environ["AUDIT_MATCH_FILE"]
SKIP = 77


def skip(why):
    if os.environ.get("CI") == "true":
        print(f"FAIL: {why} (CI must run the browser test)")
        sys.exit(1)
    print(f"SKIP: {why}")
    sys.exit(SKIP)


def chromium():
    for name in ("chromium", "chromium-browser"):
        p = shutil.which(name)
        if p:
            return p
    return None


def browser(exe, profile, *args):
    cmd = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           f"--user-data-dir={profile}"]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")
    r = subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise SystemExit(f"FAIL: chromium exited {r.returncode}: {r.stderr[-2000:]}")
    return r.stdout


class Page(html.parser.HTMLParser):
    """Cells of the matrix with their row and column, the legend, the lists."""

    def __init__(self):
        super().__init__()
        self.cells = []          # (row label, column index, class, attrs)
        self.cols = []           # column header titles
        self.ids = {}            # id -> text
        self.attrs_by_id = {}
        self.external = []
        self._row = None
        self._col = 0
        self._in_rowh = False
        self._text_for = None
        self.scripts_with_src = 0

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in ("link",) or (tag in ("img", "script", "iframe") and a.get("src")):
            self.external.append((tag, a))
        for k in ("src", "href"):
            if a.get(k, "").startswith(("http:", "https:", "//")):
                self.external.append((tag, a))
        if "id" in a:
            self.attrs_by_id[a["id"]] = a
            self._text_for = a["id"]
            self.ids[a["id"]] = ""
        if tag == "tr":
            self._row, self._col = None, 0
        if tag == "th" and "col" in a.get("class", "").split():
            self.cols.append(a.get("title", ""))
        if tag == "th" and "rowh" in a.get("class", "").split():
            self._in_rowh = True
            self._row = ""
        if tag == "td" and "c" in a.get("class", "").split():
            self.cells.append((self._row, self._col, a.get("class", "").split(), a))
            self._col += 1

    def handle_endtag(self, tag):
        if tag == "th":
            self._in_rowh = False
        self._text_for = None

    def handle_data(self, data):
        if self._in_rowh:
            self._row += data
        if self._text_for:
            self.ids[self._text_for] += data


def png_pixels(path):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, color = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and color in (2, 6), f"PNG depth {depth} colour type {color}"
            bpp = 3 if color == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(h):
        f, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, bpp)])
        prev = line
    return w, h, rows


def near(px, rgb, tol=24):
    return all(abs(p - q) <= tol for p, q in zip(px, rgb))


def main():
    if not CORPUS or not os.path.isdir(CORPUS):
        skip("firmware corpus not found beside the checkout (../shared/firmware)")
    exe = chromium()
    if not exe:
        skip("chromium is not on PATH (scripts/deps.sh --all installs it)")
    dumps = sorted(glob.glob(os.path.join(CORPUS, "*", "dump.bin")))
    work = tempfile.mkdtemp(prefix="audit-browser-")
    try:
        page = os.path.join(work, "audit.html")
        r = subprocess.run([DMISCAN, "audit", "--match", MATCH, "--html", page] + dumps, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        url = "file://" + page

        dom = browser(exe, os.path.join(work, "p1"), "--dump-dom", url)
        p = Page()
        p.feed(dom)
        failures = []

        def check(cond, what):
            if not cond:
                failures.append(what)

        check(not p.external, f"the page loads nothing from outside: {p.external}")
        check(p.attrs_by_id.get("legend", {}).get("data-ready") == "1", "the page's script ran (legend marked ready)")
        matched = [c for c in p.cells if "m" in c[2]]
        nearm = [c for c in p.cells if "n" in c[2]]
        check(len(p.cols) == len(dumps), f"one column per machine: {len(p.cols)} for {len(dumps)}")
        # What the fleet holds: built-in row 5 on the FSC machine, Dell Precision 490,
        # 3 QEMU guests, 3 AMI-firmware machines = 8 matched cells; 3 near misses.
        check(len(matched) == 8, f"8 matched cells, saw {len(matched)}")
        check(len(nearm) == 3, f"3 near-miss cells, saw {len(nearm)}")
        check(p.ids.get("count-matched", "").strip() == "8", f"legend says 8 matched: {p.ids.get('count-matched')!r}")
        check(p.ids.get("count-near", "").strip() == "3", f"legend says 3 near misses: {p.ids.get('count-near')!r}")
        total = len(p.cells)
        check(p.ids.get("count-none", "").strip() == str(total - 11), "legend counts the empty cells")

        col_of = {i: t for i, t in enumerate(p.cols)}
        lenovo = [c for c in nearm if "Lenovo ThinkPad T61p" in c[0]]
        check(len(lenovo) == 1, "the Lenovo row has one near miss")
        if lenovo:
            cell = lenovo[0]
            check(cell[3].get("data-near") == "case", f"marked as a case near miss: {cell[3].get('data-near')}")
            check("real-lenovo-thinkpad-t61p" in col_of.get(cell[1], ""), "in the Lenovo machine's column")
            check("LENOVO" in cell[3].get("title", ""), "its hover text shows the machine's strings")
        fsc = [c for c in matched if "FSC Primergy T850" in c[0]]
        check(len(fsc) == 1 and "sb-fujitsu-t850" in col_of.get(fsc[0][1], ""), "built-in row 5 matched the FSC machine")
        check("PRIMERGY T850" in (fsc[0][3].get("title", "") if fsc else ""), "matched cell hover shows the product name")
        check("Contoso Orion 9000" in dom and "dead rows" in dom, "the dead row is listed beside the matrix")
        check("AMI firmware" in dom and "3 system vendors" in dom, "the broad row is listed with its reason")

        shot = os.path.join(work, "audit.png")
        browser(exe, os.path.join(work, "p2"), f"--screenshot={shot}", "--window-size=1400,900", url)
        w, h, rows = png_pixels(shot)
        green = sum(1 for row in rows for px in row if near(px, (0x1B, 0x8A, 0x3A)))
        amber = sum(1 for row in rows for px in row if near(px, (0xF5, 0xB8, 0x00), 40))
        colours = len({px for row in rows[::7] for px in row[::7]})
        # A 20x20 cell is ~300 pixels of its colour once its dot is taken out.
        check(green >= 8 * 150, f"matched cells are coloured in the screenshot: {green} green pixels")
        check(amber >= 3 * 60, f"near-miss cells are coloured: {amber} amber pixels")
        check(colours > 20, f"the screenshot is not blank: {colours} colours")

        if failures:
            for f in failures:
                print("FAIL:", f)
            print(f"(page kept in {work})")
            sys.exit(1)
        print(f"ok: {len(p.cells)} cells, 8 matched, 3 near misses, {green} green and {amber} amber pixels in {w}x{h}")
    finally:
        if not os.environ.get("KEEP"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

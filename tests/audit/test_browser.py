#!/usr/bin/env python3
"""The audit's HTML page in a real browser: headless Chromium loads the page
written for the firmware corpus and a user table, and the test reads what a
person would see from the rendered DOM and from a screenshot. Then a fleet of
50,000 identities (AUDIT_LARGE_IDENTITIES) built from the corpus: the page's
size and load time are recorded, and sorting by a row, filtering identities
and rows and paging are driven through the DevTools protocol and change what
is drawn. AUDIT_SCREENSHOT=FILE keeps the large page's screenshot."""
import base64
import glob
import html.parser
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from dmitest import DMISCAN, FIRMWARE as CORPUS, have_firmware, slurp, write_file  # noqa: E402

MATCH = os.environ["AUDIT_MATCH_FILE"]
SKIP = 77  # the exit status when nothing could run (CTest's SKIP_RETURN_CODE)


def skip(why):
    if os.environ.get("CI") == "true":
        raise AssertionError(f"{why} (CI must run the browser test)")
    raise unittest.SkipTest(why)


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
        raise AssertionError(f"chromium exited {r.returncode}: {r.stderr[-2000:]}")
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
        self.title = ""
        self._in_title = False
        self.dead_lists = {}     # table number -> open (the folding of its dead rows)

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
        if tag == "title":
            self._in_title = True
        if tag == "details" and "dead-list" in a.get("class", "").split():
            self.dead_lists[int(a.get("data-table", -1))] = "open" in a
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
        if tag == "title":
            self._in_title = False
        if tag == "th":
            self._in_rowh = False
        self._text_for = None

    def handle_data(self, data):
        if self._in_title:
            self.title += data
        if self._in_rowh:
            self._row += data
        if self._text_for:
            self.ids[self._text_for] += data


def png_pixels(path):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG."""
    data = slurp(path)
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


class Chrome:
    """Headless Chromium driven over --remote-debugging-pipe: DevTools
    protocol messages, NUL-separated JSON, on file descriptors 3 and 4."""

    def __init__(self, exe, profile):
        to_chrome_r, self._to_chrome = os.pipe()
        self._from_chrome, from_chrome_w = os.pipe()

        def fds():
            # Out of the way first, so that neither lands on the other's target.
            a, b = os.dup(to_chrome_r), os.dup(from_chrome_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        cmd = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--remote-debugging-pipe",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--window-size=1400,900", f"--user-data-dir={profile}"]
        if os.geteuid() == 0:
            cmd.append("--no-sandbox")
        self.proc = subprocess.Popen(cmd + ["about:blank"], preexec_fn=fds, close_fds=False,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self._buf = b""
        self._id = 0
        self.session = None
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.call("Page.enable")

    def call(self, method, **params):
        self._id += 1
        msg = {"id": self._id, "method": method, "params": params}
        if self.session and not method.startswith("Target."):
            msg["sessionId"] = self.session
        os.write(self._to_chrome, json.dumps(msg).encode() + b"\0")
        while True:
            reply = self._read()
            if reply.get("id") == self._id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def _read(self):
        while b"\0" not in self._buf:
            chunk = os.read(self._from_chrome, 1 << 20)
            if not chunk:
                raise RuntimeError("chromium closed its DevTools pipe")
            self._buf += chunk
        msg, self._buf = self._buf.split(b"\0", 1)
        return json.loads(msg)

    def js(self, expr):
        r = self.call("Runtime.evaluate", expression=expr, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError(f"{expr[:80]}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def wait(self, expr, timeout):
        start = time.monotonic()
        while time.monotonic() < start + timeout:
            if self.js(expr):
                return True
            time.sleep(0.05)
        print(f"  (waited {timeout} s in vain for {expr[:70]})")
        return False

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        os.close(self._to_chrome)
        os.close(self._from_chrome)


LARGE = int(os.environ.get("AUDIT_LARGE_IDENTITIES", "50000"))


def large_fleet(directory, dumps, count):
    """`count` dumps with distinct identities: the corpus dumps in turn, each
    copy with its BIOS date (a slot no row of fleet.match reads) rewritten to
    another date of the same length, so every copy matches and nearly
    matches the rows its original does."""
    os.mkdir(directory)
    templates = []
    for d in dumps:
        b = slurp(d)
        date = json.loads(slurp(os.path.join(os.path.dirname(d), "expected.json")))["ident"]["bios_date"].encode()
        at = b.find(b"\0" + date + b"\0", 0x20)
        if at > 0:
            templates.append((os.path.basename(os.path.dirname(d)), b, at + 1))
    for i in range(count):
        name, b, at = templates[i % len(templates)]
        k = i // len(templates)
        date = b"%02d/%02d/%04d" % (1 + k % 12, 1 + (k // 12) % 28, 1900 + k // 336)
        # Named so that the directory order interleaves the corpus machines.
        with open(os.path.join(directory, f"{k:05}-{name}.bin"), "wb") as f:
            f.write(b[:at] + date + b[at + len(date):])
    return len(templates)


class Browser(unittest.TestCase):
    """The pages in headless Chromium; every check a subtest, so a run reports each one that failed."""

    @classmethod
    def setUpClass(cls):
        if not have_firmware():
            skip(f"firmware corpus not found at {CORPUS}")
        cls.exe = chromium()
        if not cls.exe:
            skip("chromium is not on PATH (scripts/deps.sh --all installs it)")
        cls.dumps = sorted(glob.glob(os.path.join(CORPUS, "*", "dump.bin")))
        cls.work = tempfile.mkdtemp(prefix="audit-browser-")

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("KEEP"):
            print(f"(pages kept in {cls.work})")
        else:
            shutil.rmtree(cls.work, ignore_errors=True)

    def check(self, cond, what):
        with self.subTest(what):
            self.assertTrue(cond, what)

    def test_corpus_page(self):
        """The corpus with fleet.match: the cells, legend and lists as drawn, and a screenshot's colours."""
        exe, work, dumps = self.exe, self.work, self.dumps
        page = os.path.join(work, "audit.html")
        r = subprocess.run([DMISCAN, "audit", "--match", MATCH, "--html", page] + dumps, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        url = "file://" + page

        dom = browser(exe, os.path.join(work, "p1"), "--dump-dom", url)
        p = Page()
        p.feed(dom)
        self.check(not p.external, f"the page loads nothing from outside: {p.external}")
        self.check(p.attrs_by_id.get("legend", {}).get("data-ready") == "1", "the page's script ran (legend marked ready)")
        matched = [c for c in p.cells if "m" in c[2]]
        nearm = [c for c in p.cells if "n" in c[2]]
        self.check(len(p.cols) == len(dumps), f"one column per machine: {len(p.cols)} for {len(dumps)}")
        # What the fleet holds: built-in row 5 on the FSC machine, Dell Precision 490,
        # 3 QEMU guests, 3 AMI-firmware machines = 8 matched cells; 3 near misses.
        self.check(len(matched) == 8, f"8 matched cells, saw {len(matched)}")
        self.check(len(nearm) == 3, f"3 near-miss cells, saw {len(nearm)}")
        self.check(p.ids.get("count-matched", "").strip() == "8", f"legend says 8 matched: {p.ids.get('count-matched')!r}")
        self.check(p.ids.get("count-near", "").strip() == "3", f"legend says 3 near misses: {p.ids.get('count-near')!r}")
        total = len(p.cells)
        self.check(p.ids.get("count-none", "").strip() == str(total - 11), "legend counts the empty cells")

        col_of = {i: t for i, t in enumerate(p.cols)}
        lenovo = [c for c in nearm if "Lenovo ThinkPad T61p" in c[0]]
        self.check(len(lenovo) == 1, "the Lenovo row has one near miss")
        if lenovo:
            cell = lenovo[0]
            self.check(cell[3].get("data-near") == "case", f"marked as a case near miss: {cell[3].get('data-near')}")
            self.check("real-lenovo-thinkpad-t61p" in col_of.get(cell[1], ""), "in the Lenovo machine's column")
            self.check("LENOVO" in cell[3].get("title", ""), "its hover text shows the machine's strings")
        fsc = [c for c in matched if "FSC Primergy T850" in c[0]]
        self.check(len(fsc) == 1 and "sb-fujitsu-t850" in col_of.get(fsc[0][1], ""), "built-in row 5 matched the FSC machine")
        self.check("PRIMERGY T850" in (fsc[0][3].get("title", "") if fsc else ""), "matched cell hover shows the product name")
        self.check("Contoso Orion 9000" in dom and "dead rows" in dom, "the dead row is listed beside the matrix")
        self.check("AMI firmware" in dom and "3 system vendors" in dom, "the broad row is listed with its reason")
        # The title and header name the run: its command line, dmiscan's version, when it was written.
        self.check(p.title.startswith("dmiscan audit: ") and f"audit --match {MATCH} --html {page}" in p.title
                   and " UTC)" in p.title, f"the title names the run: {p.title!r}")
        version = subprocess.run([DMISCAN, "--version"], capture_output=True, text=True).stdout.split()[-1]
        self.check(version in p.ids.get("run", "") and "written " in p.ids.get("run", ""), f"the header: {p.ids.get('run')!r}")
        # Dead rows fold: the built-in table's 15 start folded, fleet.match's 4 open.
        self.check(p.dead_lists == {0: False, 1: True}, f"dead rows folded where there are many: {p.dead_lists}")

        shot = os.path.join(work, "audit.png")
        browser(exe, os.path.join(work, "p2"), f"--screenshot={shot}", "--window-size=1400,900", url)
        w, h, rows = png_pixels(shot)
        green = sum(1 for row in rows for px in row if near(px, (0x1B, 0x8A, 0x3A)))
        amber = sum(1 for row in rows for px in row if near(px, (0xF5, 0xB8, 0x00), 40))
        colours = len({px for row in rows[::7] for px in row[::7]})
        # A 20x20 cell is ~300 pixels of its colour once its dot is taken out.
        self.check(green >= 8 * 150, f"matched cells are coloured in the screenshot: {green} green pixels")
        self.check(amber >= 3 * 60, f"near-miss cells are coloured: {amber} amber pixels")
        self.check(colours > 20, f"the screenshot is not blank: {colours} colours")
        print(f"ok: {len(p.cells)} cells, 8 matched, 3 near misses, {green} green and {amber} amber pixels in {w}x{h}")

        # In a 1,000 px window every column of the matrix is in view: all matched and near-miss cells are drawn.
        narrow = os.path.join(work, "audit-1000.png")
        browser(exe, os.path.join(work, "p3"), f"--screenshot={narrow}", "--window-size=1000,900", url)
        w, h, rows = png_pixels(narrow)
        green = sum(1 for row in rows for px in row if near(px, (0x1B, 0x8A, 0x3A)))
        amber = sum(1 for row in rows for px in row if near(px, (0xF5, 0xB8, 0x00), 40))
        # (~490 green pixels a cell at this size; with the sidebar beside the matrix only 5 of the 8 were in view.)
        self.check(w == 1000 and green >= 8 * 350 and amber >= 3 * 60,
                   f"at 1000 px every cell is in view: {green} green, {amber} amber pixels in {w}x{h}")

    def test_page_opens_on_the_identities_hit(self):
        """The built-in table hits one identity of the corpus: the page opens with that one first."""
        page = os.path.join(self.work, "builtin.html")
        r = subprocess.run([DMISCAN, "audit", "--html", page] + self.dumps, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        p = Page()
        p.feed(browser(self.exe, os.path.join(self.work, "b1"), "--dump-dom", "file://" + page))
        self.check(p.cols and "sb-fujitsu-t850" in p.cols[0], f"the first column is the machine row 5 matches: {p.cols[:1]}")
        self.check(len([c for c in p.cells if "m" in c[2]]) == 1 and p.cells and p.cells[0][1] == 0 and "m" in p.cells[0][2],
                   "its matched cell is the first cell drawn")
        # A page whose rows hit most identities keeps the order by machines (the corpus with fleet.match, above).

    def test_hostile_page(self):
        """A machine whose product name and file name carry terminal control
        bytes: the page holds no C0 byte, and the browser shows the strings."""
        work = self.work
        b = bytearray(slurp(os.path.join(CORPUS, "sb-fujitsu-t850", "dump.bin")))
        at = b.find(b"PRIMERGY T850")
        b[at:at + 13] = b"P\x1b[2J\x07<b>&T850"[:13].ljust(13, b" ")
        name = os.path.join(work, "esc\x1b]0;pwned\x07.bin")
        write_file(name, bytes(b))
        page = os.path.join(work, "hostile.html")
        r = subprocess.run([DMISCAN, "audit", "--match", MATCH, "--html", page, name], capture_output=True)
        self.assertEqual(r.returncode, 0, f"hostile page: the audit's stderr: {r.stderr[-300:]!r}")
        data = slurp(page)
        c0 = sorted({x for x in data if x < 0x20 and x != 0x0A})
        self.check(not c0, f"hostile page: raw C0 bytes {c0} in the page")
        self.check(b"<b>&T850" not in data, "hostile page: a firmware string reached the page as markup")

    def test_large_fleet(self):
        exe, work, dumps = self.exe, self.work, self.dumps

        def check(cond, what):
            self.check(cond, "large fleet: " + what)

        fleet = os.path.join(work, "fleet")
        t0 = time.monotonic()
        kinds = large_fleet(fleet, dumps, LARGE)
        page = os.path.join(work, "large.html")
        r = subprocess.run([DMISCAN, "audit", "--match", MATCH, "--json", "--html", page, fleet], capture_output=True,
                           text=True, timeout=900)
        audit_secs = time.monotonic() - t0
        check(r.returncode == 0, f"dmiscan audit exited {r.returncode}: {r.stderr[-500:]}")
        if r.returncode != 0:
            return
        doc = json.loads(r.stdout)
        size = os.path.getsize(page)
        check(doc["identity_count"] == LARGE, f"{LARGE} identities, the audit found {doc['identity_count']}")
        check(size < 8 << 20, f"the page of {LARGE} identities is {size / 1048576:.1f} MiB")
        c0 = [b for b in set(slurp(page)) if b < 0x20 and b != 0x0A]
        check(not c0, f"no C0 control bytes but newlines in the page: {sorted(c0)}")

        chrome = Chrome(exe, os.path.join(work, "p-large"))
        try:
            t1 = time.monotonic()
            chrome.call("Page.navigate", url="file://" + page)
            ready = chrome.wait("!!document.getElementById('legend') && document.getElementById('legend').dataset.ready === '1'", 120)
            load_secs = time.monotonic() - t1
            check(ready, "the page drew its matrix within 120 s")
            if not ready:
                return
            state = chrome.js("""(() => { const L = document.getElementById('legend').dataset;
                return {load: +L.loadMs, render: +L.renderMs, cols: document.querySelectorAll('#matrix th.col').length,
                        cells: document.querySelectorAll('#matrix td.c').length, range: document.getElementById('col-range').textContent,
                        first: document.querySelector('#matrix th.col').title,
                        matched: +document.getElementById('count-matched').textContent,
                        near: +document.getElementById('count-near').textContent}; })()""")
            print(f"large fleet: {LARGE} identities from {kinds} corpus dumps, audit and page in {audit_secs:.1f} s, "
                  f"page {size / 1048576:.2f} MiB; loaded in {load_secs:.2f} s (script {state['load']:.0f} ms, "
                  f"first draw {state['render']:.0f} ms)")
            check(state["cols"] == 60 and state["range"] == f"1\u201360 of {LARGE}",
                  f"the first page of 60 identity columns: {state['cols']}, {state['range']!r}")
            # Each corpus dump's row results hold for all its copies.
            per = LARGE // kinds
            check(state["matched"] >= 8 * per and state["near"] >= 3 * per,
                  f"legend counts over the whole fleet: {state['matched']} matched, {state['near']} near")

            def drawn():
                return chrome.js("""(() => ({cols: [...document.querySelectorAll('#matrix th.col')].map(t => t.title),
                    rows: [...document.querySelectorAll('#matrix th.rowh')].map(t => t.textContent),
                    hp: [...document.querySelectorAll('#matrix tr')].filter(r => (r.querySelector('th.rowh') || {}).textContent
                          && r.querySelector('th.rowh').textContent.includes('HP ProLiant DL580 G5'))
                          .map(r => [...r.querySelectorAll('td.c')].map(c => c.className))[0],
                    renders: window.auditRenders}))()""")

            before = drawn()
            # Sort the columns by a row: click its header.
            chrome.js("""[...document.querySelectorAll('#matrix th.rowh')].find(t => t.textContent.includes('HP ProLiant DL580 G5')).click()""")
            chrome.wait(f"window.auditRenders > {before['renders']}", 60)
            after = drawn()
            check(before["hp"] and "c n" not in before["hp"][:5], "before the sort the HP row's first cells are not near misses")
            check(after["hp"] and all(c == "c n" for c in after["hp"]),
                  f"sorted by the HP row, every drawn column is one of its near misses: {after['hp'][:5] if after['hp'] else None}")
            check(all("ProLiant DL580 G5" in t for t in after["cols"]), "the columns drawn are HP DL580 G5 copies")

            # Filter the identities.
            n = after["renders"]
            chrome.js("""(() => { const f = document.getElementById('filter-ids'); f.value = 'lenovo';
                         f.dispatchEvent(new Event('input')); })()""")
            chrome.wait(f"window.auditRenders > {n}", 60)
            filt = drawn()
            rng = chrome.js("document.getElementById('col-range').textContent")
            check(filt["cols"] and all("LENOVO" in t for t in filt["cols"]), "the identity filter keeps only the Lenovo copies")
            check(rng.endswith(f"of {per}") or rng.endswith(f"of {per + 1}"), f"the filtered range counts the Lenovo copies: {rng!r}")

            # Filter the rows, then page through the columns.
            n = filt["renders"]
            chrome.js("""(() => { const f = document.getElementById('filter-ids'); f.value = '';
                         f.dispatchEvent(new Event('input'));
                         const r = document.getElementById('filter-rows'); r.value = 'qemu'; r.dispatchEvent(new Event('input')); })()""")
            chrome.wait(f"window.auditRenders > {n} && document.querySelectorAll('#matrix th.rowh').length === 1", 60)
            rows = drawn()
            check(len(rows["rows"]) == 1 and "QEMU guests" in rows["rows"][0], f"the row filter keeps the QEMU row: {rows['rows']}")
            n = rows["renders"]
            chrome.js("document.getElementById('col-next').click()")
            chrome.wait(f"window.auditRenders > {n}", 60)
            paged = drawn()
            rng = chrome.js("document.getElementById('col-range').textContent")
            check(rng == f"61\u2013120 of {LARGE}" and paged["cols"] != rows["cols"], f"the next page of columns: {rng!r}")

            shot = os.environ.get("AUDIT_SCREENSHOT") or os.path.join(work, "large.png")
            chrome.js("""(() => { const r = document.getElementById('filter-rows'); r.value = ''; r.dispatchEvent(new Event('input'));
                         const s = document.getElementById('colsort'); s.value = 'machines'; s.dispatchEvent(new Event('change')); })()""")
            chrome.wait(f"window.auditRenders > {paged['renders'] + 1}", 60)
            chrome.screenshot(shot)
            w, h, px = png_pixels(shot)
            green = sum(1 for row in px for p in row if near(p, (0x1B, 0x8A, 0x3A)))
            amber = sum(1 for row in px for p in row if near(p, (0xF5, 0xB8, 0x00), 40))
            check(green > 1000 and amber > 200, f"the screenshot shows matched and near-miss cells: {green} green, {amber} amber")
            print(f"large fleet: screenshot {shot} ({w}x{h}), {green} green and {amber} amber pixels")
        finally:
            chrome.close()


def main():
    result = unittest.main(verbosity=2, exit=False).result
    ran = result.testsRun - sum(isinstance(test, unittest.TestCase) for test, _ in result.skipped)
    if result.wasSuccessful() and result.skipped and not ran:
        sys.exit(SKIP)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()

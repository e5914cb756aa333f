#!/usr/bin/env python3
"""Writes tools/dmiscan/start.ld: the functions one dmiscan process over one
dump runs, placed together at the start of its code.

A process started once per dump touches about 230 KiB of dmiscan's 2 MiB of
code. Left in link order those functions lie on 15 or so of the 64 KiB
windows the kernel maps at a page fault on a file; placed together, on four.
dmiscan's sources are compiled with -ffunction-sections, so each function
is a section of its own, and start.ld lists those sections: the build puts
it at the start of .text in the linker's own script (tools/CMakeLists.txt),
between the symbols __dmiscan_start_text and __dmiscan_start_text_end.

    tools/dmiscan/start_order.py BUILD [BUILD...] [--firmware DIR]

runs each BUILD/tools/dmiscan under callgrind over a few dumps (--json first:
the order of the list is the order of the runs), takes every function of
the executable it ran, finds the input section each lies in from the link
map (BUILD/tools/dmiscan.map), and writes the sections' names. Name the
test build first and the release build (make install's build-release)
second: their inlining differs, so each runs functions of its own; the
first build's lie together, the second's follow each run's. Regenerate
it when the path of a one-dump run changes much (dmiscan.start.order says
how much of that path lies in the section). A section named in the list
that no longer exists costs nothing: the pattern matches no input.
"""
import bisect
import glob
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, 'start.ld')
# What a one-dump process is asked most often, first; then the other forms.
RUNS = [['--jobs', '1', '--json'], ['--jobs', '1', '--json', '--efi'], ['--jobs', '1'],
        ['--jobs', '1', '-s', 'system-product-name']]
DUMPS = 4


def read_map(path):
    """The input sections of the executable's code, as (start, end, pattern)."""
    out = []
    name = None
    with open(path) as f:
        for line in f:  # the discarded sections come first
            if line.startswith('Linker script and memory map'):
                break
        for line in f:
            m = re.match(r'^ (\.text\S*)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.*))?$', line.rstrip('\n'))
            if m:
                name = m.group(1)
                if not m.group(2):
                    continue
                addr, size, obj = m.group(2), m.group(3), m.group(4)
            else:
                m = re.match(r'^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$', line.rstrip('\n'))
                if not m or name is None:
                    name = None
                    continue
                addr, size, obj = m.groups()
            start, size = int(addr, 16), int(size, 16)
            if size:
                out.append((start, start + size, pattern(name, obj.strip())))
            name = None
    out.sort()
    return out


def pattern(section, obj):
    """The linker script pattern of one input section."""
    if section not in ('.text', '.text.unlikely', '.text.hot', '.text.startup'):
        return '*(%s)' % section
    # A whole file's code (a C runtime or libc_nonshared member, or a file
    # of the C++ runtime built without function sections): named by file.
    m = re.match(r'^(.*/)?([^/()]+)\(([^()]+)\)$', obj)
    if m:
        return '*%s:%s(%s)' % (m.group(2), m.group(3), section)
    return '*%s(%s)' % (os.path.basename(obj), section)


def run_functions(exe, argv):
    """Names of the functions of exe that ran, from one callgrind run."""
    with tempfile.NamedTemporaryFile(suffix='.cg') as cg:
        subprocess.run(['valgrind', '--tool=callgrind', '--demangle=no', '--callgrind-out-file=' + cg.name, exe] +
                       argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        obs, fns, cur, names = {}, {}, None, []
        for line in open(cg.name, errors='replace'):
            m = re.match(r'^(c?)(ob|fn)=\((\d+)\)(?: (.*))?$', line.rstrip('\n'))
            if not m:
                continue
            table = obs if m.group(2) == 'ob' else fns
            if m.group(4):
                table[m.group(3)] = m.group(4)
            if m.group(1):
                continue
            if m.group(2) == 'ob':
                cur = obs[m.group(3)]
            elif cur and os.path.realpath(cur) == os.path.realpath(exe):
                names.append(fns[m.group(3)])
        return names


def hot_sections(build, dumps):
    """The input sections of BUILD's dmiscan that each run in RUNS executes, a list a run."""
    exe = os.path.join(build, 'tools', 'dmiscan')
    sections = read_map(os.path.join(build, 'tools', 'dmiscan.map'))
    starts = [s[0] for s in sections]
    addr = {}
    for line in subprocess.run(['nm', '--defined-only', exe], capture_output=True, text=True, check=True).stdout.split('\n'):
        p = line.split()
        if len(p) == 3 and p[1] in 'tTwWi':
            addr.setdefault(p[2], int(p[0], 16))
    runs = []
    for argv in RUNS:
        got, seen = [], set()
        for dump in dumps:
            # The entry point runs before callgrind names anything; functions
            # without a symbol (the C runtime's) come as their addresses.
            for fn in ['_start'] + run_functions(exe, argv + [dump]):
                a = int(fn, 16) if re.match(r'^0x[0-9a-f]+$', fn) else addr.get(fn)
                if a is None:
                    continue
                i = bisect.bisect_right(starts, a) - 1
                if i < 0 or a >= sections[i][1]:
                    continue
                pat = sections[i][2]
                if pat not in seen:
                    seen.add(pat)
                    got.append(pat)
        runs.append(got)
    return runs


def main():
    args = sys.argv[1:]
    firmware = os.path.join(HERE, '../../../shared/firmware')
    if len(args) >= 2 and args[-2] == '--firmware':
        firmware = args[-1]
        args = args[:-2]
    if not args or any(a.startswith('-') for a in args):
        sys.exit(__doc__)
    dumps = sorted(glob.glob(os.path.join(firmware, '*', 'dump.bin')))[:DUMPS]
    if not dumps:
        sys.exit('start_order.py: no dumps under %s' % firmware)
    per_build = [hot_sections(b, dumps) for b in args]
    # Run by run: the sections every build runs, then each build's own, the
    # first build's first: its runs lie together with nothing of the others'
    # between them.
    # Within a group by name: callgrind lists functions in an order that
    # follows their addresses, so the list stays the same when written again.
    order, seen = [], set()
    for r in range(len(RUNS)):
        lists = [set(runs[r]) for runs in per_build]
        for group in [set.intersection(*lists)] + lists:
            for pat in sorted(group - seen):
                seen.add(pat)
                order.append(pat)
    with open(OUT, 'w') as f:
        f.write('/* Written by tools/dmiscan/start_order.py: the code a one-dump dmiscan\n'
                '   process runs (%d sections), first in .text. */\n' % len(order))
        f.write('HIDDEN(__dmiscan_start_text = .);\n')
        for pat in order:
            f.write('%s\n' % pat)
        f.write('HIDDEN(__dmiscan_start_text_end = .);\n')
    print('%s: %d sections' % (OUT, len(order)))


if __name__ == '__main__':
    main()

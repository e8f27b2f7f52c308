#!/usr/bin/env python3
"""Writes packages/brenlow-daemon/internal/base/unicode_tables.inc from the Unicode Character
Database (Debian's unicode-data package installs it under /usr/share/unicode).

Tables:
  kPrintRanges   code points that are printable: letters, marks, numbers, punctuation, symbols
                 and the ASCII space;
  kLowerRuns     simple lower-case mapping (UnicodeData field 13);
  kUpperRuns     simple upper-case mapping (UnicodeData field 12);
  kFoldOrbitRuns next member of a simple case-folding orbit (CaseFolding C and S entries), for the
                 code points where "the other case" is not the right answer.

A mapping run {lo, hi, stride, delta} maps every lo + k*stride <= hi to itself plus delta.

Usage: scripts/gen-unicode-tables.py [UCD folder]
"""

import os
import sys

UCD = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packages", "brenlow-daemon",
                   "internal", "base", "unicode_tables.inc")
MAX = 0x10FFFF


def ucd_lines(name):
    with open(os.path.join(UCD, name), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [x.strip() for x in line.split(";")]


def unicode_version():
    # DerivedAge.txt names the version in its first line: "# DerivedAge-15.0.0.txt".
    with open(os.path.join(UCD, "DerivedAge.txt"), encoding="utf-8") as f:
        return f.readline().strip().lstrip("# ").replace("DerivedAge-", "").replace(".txt", "")


category = {}
upper = {}
lower = {}
title = {}
pending_first = None
for fields in ucd_lines("UnicodeData.txt"):
    cp = int(fields[0], 16)
    name, cat = fields[1], fields[2]
    if name.endswith(", First>"):
        pending_first = cp
        continue
    if name.endswith(", Last>"):
        for c in range(pending_first, cp + 1):
            category[c] = cat
        pending_first = None
        continue
    category[cp] = cat
    if fields[12]:
        upper[cp] = int(fields[12], 16)
    if fields[13]:
        lower[cp] = int(fields[13], 16)
    if fields[14]:
        title[cp] = int(fields[14], 16)

fold = {}
for fields in ucd_lines("CaseFolding.txt"):
    if fields[1] in ("C", "S"):
        fold[int(fields[0], 16)] = int(fields[2], 16)


# Printable: L, M, N, P, S and U+0020.
def printable(c):
    return c == 0x20 or category.get(c, "Cn")[0] in "LMNPS"


print_ranges = []
c = 0
while c <= MAX:
    if printable(c):
        lo = c
        while c + 1 <= MAX and printable(c + 1):
            c += 1
        print_ranges.append((lo, c))
    c += 1


# Case orbits, built the way the folding iteration expects them: every code point that folds to f
# joins f's orbit; a code point with a case mapping but no orbit gets a one-element orbit (it folds
# to nothing else); a two-element orbit that is just {lower, upper} needs no entry.
def case_of(c):
    # The case fields as the orbit rules read them: a letter's own case counts as mapped to itself.
    cat = category.get(c, "Cn")
    up = upper.get(c, 0)
    lo = lower.get(c, 0)
    if cat == "Lu":
        up = c
    elif cat == "Ll":
        lo = c
    return up, lo


orbits = {}
for c in range(MAX + 1):
    f = fold.get(c)
    if f is None:
        continue
    orbits.setdefault(f, [f]).append(c)
for c in range(MAX + 1):
    f = fold.get(c, c)
    if f in orbits:
        continue
    up, lo = case_of(c)
    if (up != 0 and up != c) or (lo != 0 and lo != c):
        orbits[c] = [c]
for k in list(orbits):
    orb = orbits[k]
    if len(orb) == 2:
        a, b = orb
        if case_of(a)[0] == b and case_of(b)[1] == a:
            del orbits[k]
        elif case_of(b)[0] == a and case_of(a)[1] == b:
            del orbits[k]
orbit_next = {}
for orb in orbits.values():
    orb = sorted(orb)
    for i, c in enumerate(orb):
        orbit_next[c] = orb[(i + 1) % len(orb)]


def runs(mapping):
    """Greedy {lo, hi, stride, delta} runs over a sorted mapping."""
    keys = sorted(mapping)
    out = []
    i = 0
    while i < len(keys):
        lo = keys[i]
        delta = mapping[lo] - lo
        best = (lo, 1, i)
        for stride in (1, 2):
            j = i
            while (j + 1 < len(keys) and keys[j + 1] == keys[j] + stride
                   and mapping[keys[j + 1]] - keys[j + 1] == delta):
                j += 1
            if keys[j] > best[0]:
                best = (keys[j], stride, j)
        hi, stride, j = best
        out.append((lo, hi, stride, delta))
        i = j + 1
    return out


def check_runs(mapping, table):
    got = {}
    for lo, hi, stride, delta in table:
        for c in range(lo, hi + 1, stride):
            assert c not in got
            got[c] = c + delta
    assert got == mapping


lower_map = {c: m for c, m in lower.items() if m != c}
upper_map = {c: m for c, m in upper.items() if m != c}
lower_runs = runs(lower_map)
upper_runs = runs(upper_map)
orbit_runs = runs(orbit_next)
for m, t in ((lower_map, lower_runs), (upper_map, upper_runs), (orbit_next, orbit_runs)):
    check_runs(m, t)

with open(OUT, "w", encoding="utf-8") as out:
    w = out.write
    w("// Generated by scripts/gen-unicode-tables.py from the Unicode Character Database "
      f"({unicode_version()}). Do not edit.\n\n")
    w(f"constexpr CodeRange kPrintRanges[] = {{  // {len(print_ranges)} ranges\n")
    for lo, hi in print_ranges:
        w(f"    {{0x{lo:04X}, 0x{hi:04X}}},\n")
    w("};\n\n")
    for name, table in (("kLowerRuns", lower_runs), ("kUpperRuns", upper_runs),
                        ("kFoldOrbitRuns", orbit_runs)):
        w(f"constexpr CaseRun {name}[] = {{  // {len(table)} runs\n")
        for lo, hi, stride, delta in table:
            w(f"    {{0x{lo:04X}, 0x{hi:04X}, {stride}, {delta}}},\n")
        w("};\n\n")
print(f"wrote {OUT}: {len(print_ranges)} print ranges, {len(lower_runs)} lower, "
      f"{len(upper_runs)} upper, {len(orbit_runs)} orbit runs")

#!/usr/bin/env python3
"""Writes src/common/simple_upper_case.inc, the table of Unicode's simple
upper-case mappings that the rule for names Windows takes for one file
(src/common/names.cc) folds names with, from UnicodeData.txt (Debian's
unicode-data package: /usr/share/unicode/UnicodeData.txt).

    python3 scripts/generate_upper_case.py [UnicodeData.txt]

Field 12 of each line is the code point's simple upper-case mapping. The
mappings are written as runs: code points First, First + Step, ... up to
Last (Step 1 or 2) each map to itself plus Delta. Run it again when
taking a newer Unicode version, and commit what it writes.
"""

import pathlib
import sys

SOURCE = "/usr/share/unicode/UnicodeData.txt"
TARGET = pathlib.Path(__file__).resolve().parent.parent / "src" / "common" / "simple_upper_case.inc"


def mappings(path):
    pairs = []
    for line in pathlib.Path(path).read_text(encoding="ascii").splitlines():
        fields = line.split(";")
        if len(fields) != 15:
            raise SystemExit(f"{path}: not a UnicodeData.txt line: {line!r}")
        if fields[12]:
            pairs.append((int(fields[0], 16), int(fields[12], 16)))
    return sorted(pairs)


def runs(pairs):
    out = []  # [first, last, step, delta]
    for cp, upper in pairs:
        delta = upper - cp
        if out:
            first, last, step, run_delta = out[-1]
            gap = cp - last
            if run_delta == delta and ((first == last and gap in (1, 2)) or gap == step):
                out[-1] = [first, cp, gap if first == last else step, delta]
                continue
        out.append([cp, cp, 1, delta])
    return out


def main(argv):
    source = argv[1] if len(argv) > 1 else SOURCE
    pairs = mappings(source)
    table = runs(pairs)
    expanded = [(cp, cp + delta) for first, last, step, delta in table for cp in range(first, last + 1, step)]
    if expanded != pairs:
        raise SystemExit("the runs do not give the mappings back")
    lines = [
        "// simple_upper_case.inc",
        "//",
        "// Written by scripts/generate_upper_case.py from Unicode's UnicodeData.txt;",
        "// do not edit. Unicode's simple upper-case mappings as runs: {First, Last,",
        "// Step, Delta}: First, First + Step, ... up to Last map to themselves plus",
        "// Delta. Sorted by First; runs do not overlap.",
    ]
    for first, last, step, delta in table:
        lines.append(f"{{0x{first:04X}, 0x{last:04X}, {step}, {delta}}},")
    TARGET.write_text("\n".join(lines) + "\n", encoding="ascii")
    print(f"{TARGET}: {len(table)} runs")


if __name__ == "__main__":
    main(sys.argv)

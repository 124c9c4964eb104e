#!/usr/bin/env python3
"""Writes client/text/src/unicode_tables.inc from the Unicode Character Database.

    client/text/generate_unicode_tables.py [data folder] > client/text/src/unicode_tables.inc

The data folder is the one Debian's unicode-data package installs. Three files are read:
UnicodeData.txt (simple upper-case mappings), SpecialCasing.txt (unconditional full upper-case
mappings; those that depend on a language or on the context are left out) and PropList.txt
(White_Space).

Upper-case mappings that give one code point are stored as runs of code points with the same
difference to their upper-case form, every code point of the run or every second one (the
alternating capital and small letters of Latin Extended-A, say). Mappings that give two or three
code points are stored one by one.
"""
import re
import sys

MAX_UPPER = 3


def code_points(field):
    """'0041..005A' or '0041' -> range of code points."""
    first, _, last = field.strip().partition("..")
    return range(int(first, 16), int(last or first, 16) + 1)


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [part.strip() for part in line.split(";")]


def read_version(path):
    with open(path, encoding="utf-8") as f:
        match = re.match(r"# PropList-(\d+\.\d+\.\d+)\.txt", f.readline())
    if not match:
        sys.exit(f"{path}: no version on the first line")
    return match.group(1)


def read_white_space(path):
    cps = set()
    for fields in data_lines(path):
        if fields[1] == "White_Space":
            cps.update(code_points(fields[0]))
    return cps


def read_full_upper(data_dir):
    upper = {}
    for fields in data_lines(f"{data_dir}/UnicodeData.txt"):
        if fields[12]:
            upper[int(fields[0], 16)] = (int(fields[12], 16),)
    for fields in data_lines(f"{data_dir}/SpecialCasing.txt"):
        # code; lower; title; upper; [condition list;] -- a fifth field holds a condition.
        if len(fields) > 4 and fields[4]:
            continue
        cp = int(fields[0], 16)
        mapped = tuple(int(x, 16) for x in fields[3].split())
        if len(mapped) > MAX_UPPER:
            sys.exit(f"U+{cp:04X}: upper-case form longer than {MAX_UPPER}")
        upper[cp] = mapped
    return {cp: m for cp, m in upper.items() if m != (cp,)}


def ranges(cps):
    out = []
    for cp in sorted(cps):
        if out and cp == out[-1][1] + 1:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


def runs(single):
    """[first, count, stride, delta] over the code points with a one-code-point mapping.

    Runs never overlap: a run grows only to the next mapped code point, so the code points that it
    steps over have no mapping."""
    out = []
    for cp in sorted(single):
        delta = single[cp] - cp
        if out:
            first, count, stride, run_delta = out[-1]
            last = first + (count - 1) * stride
            step = cp - last
            if run_delta == delta and (step == stride or (count == 1 and step == 2)):
                out[-1] = [first, count + 1, step, delta]
                continue
        out.append([cp, 1, 1, delta])
    return out


def rows(items, width=100):
    """The items, blank-separated, on indented lines of at most `width` characters."""
    lines = []
    for item in items:
        if lines and len(lines[-1]) + 1 + len(item) <= width:
            lines[-1] += " " + item
        else:
            lines.append("    " + item)
    return "\n".join(lines)


def main():
    data_dir = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    version = read_version(f"{data_dir}/PropList.txt")
    white = ranges(read_white_space(f"{data_dir}/PropList.txt"))
    upper = read_full_upper(data_dir)
    single = {cp: m[0] for cp, m in upper.items() if len(m) == 1}
    multi = {cp: m for cp, m in upper.items() if len(m) > 1}
    upper_runs = runs(single)
    if max(r[1] for r in upper_runs) > 0xFFFF:
        sys.exit("a run is too long for its 16-bit count")

    print(f"""\
// Generated from the Unicode Character Database {version} (Debian's unicode-data package:
// UnicodeData.txt, SpecialCasing.txt and PropList.txt) by client/text/generate_unicode_tables.py.
// Do not edit; remake with (the data folder defaults to /usr/share/unicode)
//   client/text/generate_unicode_tables.py [data folder] > client/text/src/unicode_tables.inc
// The full upper-case mapping holds the unconditional mappings only: none that depends on a
// language or on the surrounding text.

constexpr std::string_view kUnicodeVersion = "{version}";

// White_Space, as ranges of code points.
constexpr CodeRange kWhiteSpace[] = {{
{rows([f"{{0x{a:X}, 0x{b:X}}}," for a, b in white])}
}};

// Upper-case forms of one code point: from `first` on, `count` code points `stride` apart each
// map to the code point `delta` away.
constexpr UpperRun kUpperRuns[] = {{
{rows([f"{{0x{r[0]:X}, {r[1]}, {r[2]}, {r[3]}}}," for r in upper_runs])}
}};

// Upper-case forms of two or three code points.
constexpr UpperSpecial kUpperSpecial[] = {{
{rows(["{0x%X, {%s}}," % (cp, ", ".join(f"0x{x:X}" for x in multi[cp])) for cp in sorted(multi)])}
}};""")


if __name__ == "__main__":
    main()

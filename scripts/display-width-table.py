#!/usr/bin/env python3
# Prints the code point ranges of src/base/display_width.cpp from Python's Unicode database:
#   python3 scripts/display-width-table.py
# Zero width: combining marks (Mn, Me), format characters (Cf) but the soft hyphen, the Hangul
# vowels and finals that join a syllable, U+200B. Double width: East Asian Wide and Fullwidth,
# with the unassigned code points of the ideograph blocks. Unassigned code points elsewhere join
# whichever range they sit in, which keeps the table short.
import unicodedata

IDEOGRAPH_BLOCKS = ((0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF), (0x20000, 0x2FFFD),
                    (0x30000, 0x3FFFD))


def width(c):
    ch = chr(c)
    cat = unicodedata.category(ch)
    if cat == 'Cn':
        return 2 if any(a <= c <= b for a, b in IDEOGRAPH_BLOCKS) else None
    if 0xD800 <= c <= 0xDFFF or c == 0xAD:
        return 1
    if cat in ('Mn', 'Me', 'Cf') or 0x1160 <= c <= 0x11FF or c == 0x200B:
        return 0
    return 2 if unicodedata.east_asian_width(ch) in 'WF' else 1


def ranges(wanted):
    out, start, last = [], None, None
    for c in range(0x110000):
        w = width(c)
        if w is None:
            continue
        if w == wanted:
            start = c if start is None else start
            last = c
        elif start is not None:
            out.append((start, last))
            start = None
    if start is not None:
        out.append((start, last))
    return out


for name, wanted in (('ZERO_WIDTH', 0), ('DOUBLE_WIDTH', 2)):
    print(f'// Unicode {unicodedata.unidata_version}')
    print(f'constexpr CodeRange {name}[] = {{')
    for r in ranges(wanted):
        print(f'    {{0x{r[0]:04X}, 0x{r[1]:04X}}},')
    print('};')

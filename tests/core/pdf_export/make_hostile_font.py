#!/usr/bin/env python3
"""Fonts that load but cannot be subset, for the PDF export's tests.

    make_hostile_font.py glyf SOURCE.ttf OUTPUT.ttf   the source with its glyf table cut short
    make_hostile_font.py cff OUTPUT.otf               a CFF font for Hebrew letters whose
                                                      glyphs call a subroutine that calls itself

Both name their family "Zephrin Hostile".
"""

import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.misc.psCharStrings import T2CharString
from fontTools.ttLib import TTFont

FAMILY = "Zephrin Hostile"
POSTSCRIPT = "ZephrinHostile-Regular"


def rename(font):
    for record in font["name"].names:
        if record.nameID in (1, 16):
            record.string = FAMILY
        elif record.nameID == 4:
            record.string = FAMILY + " Regular"
        elif record.nameID == 6:
            record.string = POSTSCRIPT


def cut_glyf(source, output):
    font = TTFont(source)
    rename(font)
    font.save(output)
    data = bytearray(open(output, "rb").read())
    tables = int.from_bytes(data[4:6], "big")
    for i in range(tables):
        record = 12 + 16 * i
        if data[record:record + 4] == b"glyf":
            # The table directory says 64 bytes: every outline past them is cut off.
            data[record + 12:record + 16] = (64).to_bytes(4, "big")
    open(output, "wb").write(data)


def looping_cff(output):
    letters = [chr(c) for c in range(0x05D0, 0x05EB)]
    names = [".notdef", "space"] + ["uni%04X" % ord(c) for c in letters]
    builder = FontBuilder(1000, isTTF=False)
    builder.setupGlyphOrder(names)
    builder.setupCharacterMap({0x20: "space", **{ord(c): "uni%04X" % ord(c) for c in letters}})
    # Subroutine 0 (bias 107) calls itself.
    subroutine = T2CharString(program=[-107, "callsubr", "return"])
    strings = {".notdef": T2CharString(program=[500, "endchar"]), "space": T2CharString(program=[250, "endchar"])}
    for name in names[2:]:
        strings[name] = T2CharString(program=[600, 100, 100, "rmoveto", -107, "callsubr", "endchar"])
    builder.setupCFF(POSTSCRIPT, {"FullName": FAMILY}, strings, {"Subrs": None})
    cff = builder.font["CFF "].cff
    top = cff.topDictIndex[0]
    from fontTools.cffLib import SubrsIndex
    subrs = SubrsIndex()
    subrs.append(subroutine)
    top.Private.Subrs = subrs
    for name in names[2:]:
        top.CharStrings[name].private = top.Private
        top.CharStrings[name].subrs = subrs
    builder.setupHorizontalMetrics({name: (600 if name not in ("space",) else 250, 0) for name in names})
    builder.setupHorizontalHeader(ascent=800, descent=-200)
    builder.setupNameTable({"familyName": FAMILY, "styleName": "Regular", "psName": POSTSCRIPT})
    builder.setupOS2(sTypoAscender=800, usWinAscent=800, usWinDescent=200)
    builder.setupPost()
    builder.font.recalcBBoxes = False
    builder.font["head"].xMin, builder.font["head"].yMin = 0, -200
    builder.font["head"].xMax, builder.font["head"].yMax = 600, 800
    builder.save(output)


if __name__ == "__main__":
    if sys.argv[1] == "glyf":
        cut_glyf(sys.argv[2], sys.argv[3])
    else:
        looping_cff(sys.argv[2])

#!/usr/bin/env python3
"""Fonts that load but cannot be subset, for the PDF export's tests.

    make_hostile_font.py glyf SOURCE.ttf OUTPUT.ttf   the source with its glyf table cut short
    make_hostile_font.py cff OUTPUT.otf               a CFF font for Hebrew letters whose
                                                      glyphs call a subroutine that calls itself
    make_hostile_font.py loop OUTPUT.ttf              a TrueType font for Cherokee whose
                                                      substitutions turn LOOPING into 4,096 glyphs
    make_hostile_font.py post OUTPUT.ttf              the same without substitutions, its `post`
                                                      table claiming 65,535 glyphs
    make_hostile_font.py wide OUTPUT.ttf              the same whose WIDE is 60 em wide
    make_hostile_font.py colr OUTPUT.ttf              a heart (U+2764, and the emoji selector)
                                                      of two layers (COLR version 0): a red
                                                      square, a blue one inside it

All name their family "Zephrin Hostile".
"""

import sys

from fontTools.feaLib.builder import addOpenTypeFeaturesFromString
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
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


CHEROKEE = [chr(c) for c in range(0x13A0, 0x13F5)]
# The letter the looping substitutions feed on, and the one drawn 40 em wide.
LOOPING = "\u13a9"
WIDE = "\u13a6"


def cherokee(output, kind):
    names = [".notdef", "space"] + ["uni%04X" % ord(c) for c in CHEROKEE]
    # 500 units to the em, so a glyph 60 em wide still has an advance below 32,768.
    builder = FontBuilder(500, isTTF=True)
    builder.setupGlyphOrder(names)
    builder.setupCharacterMap({0x20: "space", **{ord(c): "uni%04X" % ord(c) for c in CHEROKEE}})
    glyphs = {}
    for name in names:
        pen = TTGlyphPen(None)
        if name != "space":
            pen.moveTo((25, 0))
            pen.lineTo((25, 350))
            pen.lineTo((275, 350))
            pen.lineTo((275, 0))
            pen.closePath()
        glyphs[name] = pen.glyph()
    builder.setupGlyf(glyphs)
    widths = {name: (300, 25) for name in names}
    widths["space"] = (125, 0)
    if kind == "wide":
        widths["uni%04X" % ord(WIDE)] = (30_000, 25)
    builder.setupHorizontalMetrics(widths)
    builder.setupHorizontalHeader(ascent=400, descent=-100)
    builder.setupNameTable({"familyName": FAMILY, "styleName": "Regular", "psName": POSTSCRIPT})
    builder.setupOS2(sTypoAscender=400, usWinAscent=400, usWinDescent=100)
    builder.setupPost()
    if kind == "loop":
        # Each lookup doubles the letter, and every lookup of the feature runs in turn.
        letter = "uni%04X" % ord(LOOPING)
        lookups = "".join(f"lookup double{i} {{ sub {letter} by {letter} {letter}; }} double{i};\n" for i in range(12))
        uses = "".join(f"lookup double{i};\n" for i in range(12))
        addOpenTypeFeaturesFromString(builder.font, "languagesystem DFLT dflt;\nlanguagesystem cher dflt;\n"
                                      + lookups + "feature ccmp {\n" + uses + "} ccmp;\n")
    builder.save(output)
    if kind == "post":
        data = bytearray(open(output, "rb").read())
        tables = int.from_bytes(data[4:6], "big")
        for i in range(tables):
            record = 12 + 16 * i
            if data[record:record + 4] == b"post":
                offset = int.from_bytes(data[record + 8:record + 12], "big")
                # Version 2's count of glyph names, right after the header.
                data[offset + 32:offset + 34] = (65535).to_bytes(2, "big")
        open(output, "wb").write(data)


def square(left, bottom, right, top):
    pen = TTGlyphPen(None)
    pen.moveTo((left, bottom))
    pen.lineTo((left, top))
    pen.lineTo((right, top))
    pen.lineTo((right, bottom))
    pen.closePath()
    return pen.glyph()


def layered(output):
    names = [".notdef", "space", "heart", "selector", "red", "blue"]
    builder = FontBuilder(1000, isTTF=True)
    builder.setupGlyphOrder(names)
    builder.setupCharacterMap({0x20: "space", 0x2764: "heart", 0xFE0F: "selector"})
    empty = TTGlyphPen(None).glyph()
    builder.setupGlyf({".notdef": square(50, 0, 550, 700), "space": empty, "heart": square(50, 0, 950, 800),
                       "selector": empty, "red": square(50, 0, 950, 800), "blue": square(300, 250, 700, 550)})
    builder.setupHorizontalMetrics({name: (1000 if name not in ("space", "selector") else 0, 50) for name in names})
    builder.setupHorizontalHeader(ascent=800, descent=-200)
    builder.setupNameTable({"familyName": FAMILY, "styleName": "Regular", "psName": POSTSCRIPT})
    builder.setupOS2(sTypoAscender=800, usWinAscent=800, usWinDescent=200)
    builder.setupPost()
    builder.setupCPAL([[(1.0, 0.0, 0.0, 1.0), (0.0, 0.0, 1.0, 1.0)]])
    builder.setupCOLR({"heart": [("red", 0), ("blue", 1)]})
    builder.save(output)


if __name__ == "__main__":
    if sys.argv[1] == "glyf":
        cut_glyf(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "cff":
        looping_cff(sys.argv[2])
    elif sys.argv[1] == "colr":
        layered(sys.argv[2])
    else:
        cherokee(sys.argv[2], sys.argv[1])

#!/usr/bin/python3
"""Makes one static TrueType face of Inter from Debian's variable Inter font.

    make_inter_faces.py VARIABLE_TTF WEIGHT STYLE OUTPUT

The PDF writer embeds TrueType outlines only, and Debian ships Inter's static faces as
CFF (OpenType .otf) alone; its variable font has TrueType outlines, so each face the PDF
export needs is an instance of it at a fixed weight. STYLE is Regular, Bold, Italic or
BoldItalic; the name table gets that face's names, so that the four faces have distinct
PostScript names in one document.
"""

import sys

from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

SUBFAMILIES = {"Regular": "Regular", "Bold": "Bold", "Italic": "Italic", "BoldItalic": "Bold Italic"}


def main():
    source, weight, style, output = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
    subfamily = SUBFAMILIES[style]
    font = instancer.instantiateVariableFont(TTFont(source), {"wght": weight})
    names = font["name"]
    # Family, subfamily, unique id, full name, PostScript name, typographic names and the
    # variations prefix: the instance keeps the variable font's, which would all say "Inter".
    for name_id in (1, 2, 3, 4, 6, 16, 17, 25):
        names.removeNames(nameID=name_id)
    for name_id, text in ((1, "Inter"), (2, subfamily), (3, f"Inter-{style}"), (4, f"Inter {subfamily}"),
                          (6, f"Inter-{style}")):
        names.setName(text, name_id, 3, 1, 0x409)
    font.save(output)


if __name__ == "__main__":
    main()

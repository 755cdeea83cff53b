#!/usr/bin/env python3
"""Small, valid fonts with chosen names, for tests that need a real font system
(GDI under Wine) to accept a file.

One font:
    make_font.py OUT --family NAME [--full NAME] [--cff] [--mac-names-only]
writes a TrueType font (or, with --cff, an OpenType font with CFF outlines)
whose name table holds NAME as the family (nameID 1) and the full name
(nameID 4, default: the family followed by " Regular"); with
--mac-names-only, on the Macintosh platform alone, which the connector does
not read (the family then comes from the upload's name).

A copy of a font:
    make_font.py OUT --copy-of FONT
writes FONT with its head.fontRevision raised by one: under Wine, a file whose
face has the name of a host font and no newer revision is taken over by the
host's face and can then not be removed.

A test set:
    make_font.py --test-set DIR
writes the fonts that the Windows tests use into a new directory in DIR, with
names that are new at every run, and DIR/fonts.json describing them:
    {"<role>": {"file": "run-<tag>/<role>.ttf", "family": "...", "full": "..."}, ...}
Under Wine a font registered by one process stays registered for the whole
prefix until it is removed, so a test that died half-way must not leave a
name behind that the next run would find.
"""

import argparse
import json
import os
import secrets
import shutil
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.t2CharStringPen import T2CharStringPen
from fontTools.pens.ttGlyphPen import TTGlyphPen

UNITS = 1000
# A box for every letter: the shapes do not matter, only that the font is
# complete enough for the font system to load.
LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
LETTERS_GLYPHS = ["glyph" + c for c in LETTERS]


def drawBox(pen, width):
    pen.moveTo((50, 0))
    pen.lineTo((50, 700))
    pen.lineTo((width - 50, 700))
    pen.lineTo((width - 50, 0))
    pen.closePath()


def postScriptName(family):
    kept = "".join(c for c in family if c.isascii() and c.isalnum())
    return (kept or "Font")[:50] + "-Regular"


def buildFont(path, family, full, cff, macNamesOnly=False):
    width = 600
    glyphOrder = [".notdef", "space"] + LETTERS_GLYPHS
    fb = FontBuilder(UNITS, isTTF=not cff)
    fb.setupGlyphOrder(glyphOrder)
    cmap = {ord(" "): "space"}
    cmap.update({ord(c): name for c, name in zip(LETTERS, LETTERS_GLYPHS)})
    fb.setupCharacterMap(cmap)

    psName = postScriptName(family)
    if cff:
        charStrings = {}
        for name in glyphOrder:
            pen = T2CharStringPen(width, None)
            if name != "space":
                drawBox(pen, width)
            charStrings[name] = pen.getCharString()
        fb.setupCFF(psName, {"FullName": full}, charStrings, {})
    else:
        glyphs = {}
        for name in glyphOrder:
            pen = TTGlyphPen(None)
            if name != "space":
                drawBox(pen, width)
            glyphs[name] = pen.glyph()
        fb.setupGlyf(glyphs)

    fb.setupHorizontalMetrics({name: (width, 50) for name in glyphOrder})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({
        "familyName": family,
        "styleName": "Regular",
        "uniqueFontIdentifier": full,
        "fullName": full,
        "psName": psName,
    })
    if macNamesOnly:
        names = fb.font["name"]
        names.names = [n for n in names.names if n.platformID == 1]
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.save(path)


def raisedRevision(out, source):
    from fontTools.ttLib import TTFont
    font = TTFont(source)
    font["head"].fontRevision += 1
    font.save(out)


def testSet(directory):
    tag = secrets.token_hex(4)
    # Roles the Windows tests use. Each test uses its own font, so that tests
    # running side by side in one prefix never share a registration. "quoted"
    # has a full name with double quotes (one after a backslash), backslashes
    # (one at the end) and a non-ASCII letter, which must reach a probe child unchanged.
    roles = {
        "driver": (f"Velunara Motor {tag}", None, False),
        "driverCFF": (f"Velunara Motor CFF {tag}", None, True),
        "catalog": (f"Velunara Catalogo {tag}", None, False),
        "probe": (f"Velunara Sonda {tag}", None, False),
        "quoted": (f"Velunara Aspas {tag}", f'Velunara \\"Aspas" \\\\{tag} Conexão\\', False),
    }
    # Each run writes its files into a directory of its own: a registration
    # left behind names a file path, which must never come to hold another
    # run's font. Older runs' directories go.
    run = "run-" + tag
    os.makedirs(os.path.join(directory, run))
    for old in os.listdir(directory):
        if old.startswith("run-") and old != run:
            shutil.rmtree(os.path.join(directory, old), ignore_errors=True)
    manifest = {}
    for role, (family, full, cff) in roles.items():
        full = full or family + " Regular"
        name = role + (".otf" if cff else ".ttf")
        buildFont(os.path.join(directory, run, name), family, full, cff)
        manifest[role] = {"file": run + "/" + name, "family": family, "full": full}
    with open(os.path.join(directory, "fonts.json"), "w", encoding="utf-8") as out:
        json.dump(manifest, out, ensure_ascii=False, indent=2)
        out.write("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", nargs="?", help="the font file to write")
    parser.add_argument("--family", help="family name (nameID 1)")
    parser.add_argument("--full", help="full name (nameID 4)")
    parser.add_argument("--cff", action="store_true", help="CFF outlines (.otf)")
    parser.add_argument("--mac-names-only", action="store_true",
                        help="the names on the Macintosh platform only")
    parser.add_argument("--copy-of", metavar="FONT", help="copy FONT with a newer revision")
    parser.add_argument("--test-set", metavar="DIR", help="write the tests' font set into DIR")
    args = parser.parse_args()
    if args.test_set:
        testSet(args.test_set)
        return 0
    if args.out and args.copy_of:
        raisedRevision(args.out, args.copy_of)
        return 0
    if not args.out or not args.family:
        parser.error("OUT and --family are needed (or --copy-of FONT, or --test-set DIR)")
    buildFont(args.out, args.family, args.full or args.family + " Regular", args.cff,
              args.mac_names_only)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Makes one of the window's embedded fonts from a system font file.

    make_font.py <source font> <output .ttf> [--family NAME]

The output keeps the Latin, Greek and Cyrillic letters, digits and punctuation
of the source with their layout features, and every name record, so that the
copyright and licence texts of the source travel with it. With --family the
face is renamed (family, full and PostScript names), as the licence of a
modified font asks.
"""
import argparse
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

# Basic Latin, Latin-1, Latin Extended-A and -B, Greek, Cyrillic, general
# punctuation, currency signs and the replacement character.
RANGES = [(0x20, 0x7E), (0xA0, 0x24F), (0x370, 0x3FF), (0x400, 0x52F), (0x2000, 0x206F),
          (0x20A0, 0x20CF), (0x2100, 0x2122), (0xFFFD, 0xFFFD)]


def rename(font, family):
    style = font["name"].getDebugName(2) or "Regular"
    full = family if style == "Regular" else f"{family} {style}"
    postscript = family.replace(" ", "") + "-" + style.replace(" ", "")
    for record in font["name"].names:
        if record.nameID in (1, 16):
            record.string = family
        elif record.nameID in (4,):
            record.string = full
        elif record.nameID == 6:
            record.string = postscript
        elif record.nameID == 3:
            record.string = f"{postscript};embedded"
    if "CFF " in font:
        cff = font["CFF "].cff
        cff.fontNames = [postscript]
        top = cff.topDictIndex[0]
        top.FamilyName = family
        top.FullName = full


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("output")
    parser.add_argument("--family")
    args = parser.parse_args()

    options = subset.Options()
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.glyph_names = False
    options.hinting = True
    font = TTFont(args.source)
    subsetter = subset.Subsetter(options)
    unicodes = [cp for lo, hi in RANGES for cp in range(lo, hi + 1)]
    subsetter.populate(unicodes=unicodes)
    subsetter.subset(font)
    if args.family:
        rename(font, args.family)
    font.save(args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())

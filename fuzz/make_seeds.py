#!/usr/bin/env python3
"""Writes the font seeds of the fuzz targets into OUT/<target>/, made at run
time so that the repository holds no font binaries:

- fonts made with fontTools (TrueType and CFF, with plain and awkward names);
- subsets of real fonts from Debian packages (DejaVu, Cantarell) and the
  head of a real font collection (WenQuanYi), which must be refused;
- truncations of each at telling lengths (inside the header, inside the
  table directory, half way);
- for the service targets, the same fonts as upload requests.

    make_seeds.py OUT
Real fonts that are not installed are skipped.
"""

import io
import logging
import os
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import make_font  # noqa: E402

REAL = [
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf",
    "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf",
]
COLLECTION = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
ORIGIN = "https://velunara.com.br"


def made(tmp):
    fonts = {}
    cases = [
        ("plain", "Velunara Semente", None, False),
        ("cff", "Velunara Semente CFF", None, True),
        ("odd-names", "  Família\u2028<&>  ", "Nome \u00e7om \\aspas\" e\ttab", False),
    ]
    for tag, family, full, cff in cases:
        path = os.path.join(tmp, tag + (".otf" if cff else ".ttf"))
        make_font.buildFont(path, family, full or family + " Regular", cff)
        with open(path, "rb") as f:
            fonts["made-" + tag] = f.read()
    return fonts


def subsetted(path):
    font = TTFont(path)
    options = subset.Options()
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.layout_features = []
    options.hinting = False
    sub = subset.Subsetter(options)
    sub.populate(text="Aa")
    sub.subset(font)
    out = io.BytesIO()
    font.save(out)
    return out.getvalue()


def truncations(name, data):
    cuts = {"header": 7, "directory": 12 + 16 * 2 + 5, "half": len(data) // 2}
    return {f"{name}-cut-{k}": data[:v] for k, v in cuts.items() if v < len(data)}


def upload(data, nome="semente"):
    return (b"POST\n/v1/fontes\nnome=" + nome.encode() + b"\n\n" + data)


def rawUpload(data, chunked=False):
    head = (b"POST /v1/fontes?nome=semente HTTP/1.1\r\nHost: 127.0.0.1:47736\r\n"
            b"Origin: " + ORIGIN.encode() + b"\r\nX-Letravento: 1\r\n"
            b"Authorization: Bearer @TOKEN1@\r\nContent-Type: application/octet-stream\r\n")
    if chunked:
        half = len(data) // 2
        body = b"".join(b"%x\r\n" % len(p) + p + b"\r\n" for p in (data[:half], data[half:]))
        return head + b"Transfer-Encoding: chunked\r\n\r\n" + body + b"0\r\n\r\n"
    return head + b"Content-Length: %d\r\n\r\n" % len(data) + data


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    logging.getLogger("fontTools").setLevel(logging.ERROR)
    tmp = os.path.join(out, ".work")
    os.makedirs(tmp, exist_ok=True)

    fonts = made(tmp)
    for path in REAL:
        if os.path.exists(path):
            fonts["real-" + os.path.basename(path)] = subsetted(path)
    if os.path.exists(COLLECTION):
        with open(COLLECTION, "rb") as f:
            fonts["real-collection-head"] = f.read(4096)
    for name, data in list(fonts.items()):
        fonts.update(truncations(name, data))

    # The service target's flag byte 0x5B: host, origin, marker, token and the
    # font content type; 0x7B also approves a pairing prompt.
    seeds = {
        "inspect": fonts,
        "serve_http": {name: b"\x5b" + upload(data) for name, data in fonts.items()},
        "http_raw": {},
    }
    for name, data in fonts.items():
        seeds["http_raw"][name] = b"\x00" + rawUpload(data)
        seeds["http_raw"][name + "-chunked"] = b"\x00" + rawUpload(data, chunked=True)

    for target, files in seeds.items():
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
    for leftover in os.listdir(tmp):
        os.remove(os.path.join(tmp, leftover))
    os.rmdir(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())

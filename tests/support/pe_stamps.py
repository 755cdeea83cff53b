#!/usr/bin/env python3
"""Checks that a Windows executable carries nothing of the moment or the
place it was built in, so that the same source always gives the same bytes.

    pe_stamps.py [--path DIR]... EXE

Fails (exit code 1, one line per finding) on:
  - a non-zero TimeDateStamp in the COFF header, the export directory, an
    import descriptor (bound imports), a resource directory table, a debug
    directory entry or the load configuration;
  - a file date in the version information (VS_FIXEDFILEINFO);
  - a CheckSum that is neither 0 nor the checksum of the file's own bytes;
  - a COFF symbol table or .debug_* sections: what a stripped exe has none
    of, and where compilers and libraries keep file paths;
  - any DIR given with --path (the source and build directories), as UTF-8
    or UTF-16LE, with or without a trailing slash;
  - a date or a time of day in the forms of __DATE__ and __TIME__.

An Authenticode signature (the certificate table at the end of the file)
holds its own signing time on purpose; it is left out of the searches.
Standard library only.
"""
import argparse
import os
import re
import struct
import sys

MONTHS = b"Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec"
# "Dec 15 2026" and "18:01:16", as __DATE__ and __TIME__ expand.
DATE_FORMS = (re.compile(rb"(?:" + MONTHS + rb") [ 0-3][0-9] (?:19|20)[0-9][0-9]"),
              re.compile(rb"(?<![0-9:])[0-2][0-9]:[0-5][0-9]:[0-5][0-9](?![0-9:])"))

RT_VERSION = 16
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD


class PEError(Exception):
    pass


class Image:
    """The headers and directories of a PE image that the checks read."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise PEError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise PEError("no PE signature")
        self.coff = pe + 4
        (self.sectionCount, self.timeDateStamp, self.symbolTable, self.symbolCount,
         optSize) = struct.unpack_from("<2xHIIIH", data, self.coff)
        self.opt = self.coff + 20
        magic = struct.unpack_from("<H", data, self.opt)[0]
        if magic not in (0x10B, 0x20B):
            raise PEError(f"unknown optional header magic {magic:#x}")
        self.checksumOffset = self.opt + 64
        self.checksum = struct.unpack_from("<I", data, self.checksumOffset)[0]
        dirs = self.opt + (112 if magic == 0x20B else 96)
        count = struct.unpack_from("<I", data, dirs - 4)[0]
        self.directories = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(count)]
        table = self.opt + optSize
        self.sections = []
        for i in range(self.sectionCount):
            at = table + 40 * i
            name = data[at:at + 8].rstrip(b"\0")
            if name.startswith(b"/"):  # long name, in the COFF string table
                strings = self.symbolTable + 18 * self.symbolCount
                start = strings + int(name[1:])
                name = data[start:data.index(b"\0", start)]
            vsize, vaddr, rawSize, rawPtr = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((name.decode("ascii", "replace"), vaddr, vsize, rawPtr, rawSize))

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset(self, rva):
        for _, vaddr, vsize, rawPtr, rawSize in self.sections:
            if vaddr <= rva < vaddr + max(vsize, rawSize):
                return rawPtr + rva - vaddr
        raise PEError(f"RVA {rva:#x} is in no section")

    def certificateTable(self):
        """(file offset, size) of the signature; (0, 0) when unsigned. This
        directory holds a file offset, not an RVA."""
        return self.directory(4)


def peChecksum(data, checksumOffset):
    """The PE image checksum: 16-bit words summed with end-around carry,
    the checksum field counted as zero, plus the file length."""
    body = bytearray(data)
    body[checksumOffset:checksumOffset + 4] = bytes(4)
    if len(body) % 2:
        body.append(0)
    total = sum(memoryview(body).cast("H"))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def resourceFindings(image):
    """Non-zero stamps of the resource directory tables, and the file date of
    the version information."""
    found = []
    rva, size = image.directory(2)
    if rva == 0:
        return found
    base = image.offset(rva)
    data = image.data
    versionData = []

    def walk(at, depth, typeId, seen):
        if at in seen or depth > 3:
            raise PEError("resource directory loops or is too deep")
        seen.add(at)
        stamp, named, ids = struct.unpack_from("<4xI4xHH", data, base + at)
        if stamp:
            found.append(f"resource directory table at {rva + at:#x}: TimeDateStamp {stamp:#010x}")
        for i in range(named + ids):
            nameOrId, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
            kind = typeId if depth else (None if nameOrId & 0x80000000 else nameOrId)
            if target & 0x80000000:
                walk(target & 0x7FFFFFFF, depth + 1, kind, seen)
            elif kind == RT_VERSION:
                dataRva, dataSize = struct.unpack_from("<II", data, base + target)
                versionData.append((image.offset(dataRva), dataSize))

    walk(0, 0, None, set())
    signature = struct.pack("<I", VS_FIXEDFILEINFO_SIGNATURE)
    for start, length in versionData:
        at = data.find(signature, start, start + length)
        if at < 0:
            found.append("version information without VS_FIXEDFILEINFO")
            continue
        dateMS, dateLS = struct.unpack_from("<II", data, at + 44)
        if dateMS or dateLS:
            found.append(f"version information: file date {dateMS:#010x}{dateLS:08x}")
    return found


def stampFindings(image):
    data = image.data
    found = []
    if image.timeDateStamp:
        found.append(f"COFF header: TimeDateStamp {image.timeDateStamp:#010x}")
    computed = peChecksum(data, image.checksumOffset)
    if image.checksum not in (0, computed):
        found.append(f"optional header: CheckSum {image.checksum:#010x}, "
                     f"the file's own is {computed:#010x}")

    rva, size = image.directory(0)
    if rva:
        stamp = struct.unpack_from("<I", data, image.offset(rva) + 4)[0]
        if stamp:
            found.append(f"export directory: TimeDateStamp {stamp:#010x}")

    rva, size = image.directory(1)
    if rva:
        at = image.offset(rva)
        while data[at:at + 20] != bytes(20):
            stamp = struct.unpack_from("<I", data, at + 4)[0]
            if stamp:
                found.append(f"import descriptor at {at:#x}: TimeDateStamp {stamp:#010x}")
            at += 20

    found += resourceFindings(image)

    rva, size = image.directory(6)
    if rva:
        at = image.offset(rva)
        for i in range(size // 28):
            stamp, kind = struct.unpack_from("<4xI4xI", data, at + 28 * i)
            if stamp:
                found.append(f"debug directory entry {i} (type {kind}): TimeDateStamp {stamp:#010x}")

    rva, size = image.directory(10)
    if rva and size >= 8:
        stamp = struct.unpack_from("<I", data, image.offset(rva) + 4)[0]
        if stamp:
            found.append(f"load configuration: TimeDateStamp {stamp:#010x}")

    if image.symbolTable:
        found.append(f"COFF symbol table of {image.symbolCount} symbols (not stripped)")
    debug = [name for name, *_ in image.sections if name.startswith(".debug")]
    if debug:
        found.append(f"debug sections (not stripped): {', '.join(debug)}")
    return found


def searchedBytes(image):
    """The file without its signature, which holds a signing time on purpose."""
    start, size = image.certificateTable()
    if size:
        return image.data[:start] + image.data[start + size:]
    return image.data


def pathFindings(data, paths):
    found = []
    forms = set()
    for path in paths:
        for p in {path, os.path.realpath(path)}:
            p = p.rstrip("/")
            if p:
                forms.add(p)
    for path in sorted(forms):
        for encoding in ("utf-8", "utf-16-le"):
            at = data.find(path.encode(encoding))
            if at >= 0:
                end = data.find(b"\0\0" if encoding == "utf-16-le" else b"\0", at)
                context = data[at:min(end if end > at else at + 120, at + 120)]
                found.append(f"build path {path!r} ({encoding}) at {at:#x}: "
                             f"{context.decode(encoding, 'replace')!r}")
    return found


def dateFindings(data):
    found = []
    for form in DATE_FORMS:
        for m in form.finditer(data):
            found.append(f"date or time {m.group().decode()!r} at {m.start():#x}")
    return found


def check(data, paths):
    image = Image(data)
    searched = searchedBytes(image)
    return stampFindings(image) + pathFindings(searched, paths) + dateFindings(searched)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--path", action="append", default=[],
                        help="a directory whose name must not appear (repeatable)")
    parser.add_argument("exe")
    args = parser.parse_args(argv)
    with open(args.exe, "rb") as f:
        data = f.read()
    try:
        findings = check(data, args.path)
    except (PEError, struct.error, ValueError) as e:
        print(f"FAIL: {args.exe}: {e}", file=sys.stderr)
        return 1
    for finding in findings:
        print(f"FAIL: {args.exe}: {finding}", file=sys.stderr)
    if findings:
        return 1
    print(f"ok: {args.exe}: no timestamp, no file date, no build path, checksum follows "
          f"from the bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

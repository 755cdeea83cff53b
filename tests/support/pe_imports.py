#!/usr/bin/env python3
"""Lists the DLLs a Windows executable imports, and checks them.

    pe_imports.py EXE                    prints one imported DLL a line
    pe_imports.py --only-known-dlls EXE  fails on any DLL that is not a KnownDLL

A DLL that is not a KnownDLL is looked for first in the program's own folder;
the connector's installer runs from the download folder, so its import table
must name KnownDLLs only. Reads the PE file itself (standard library only):
the import directory and the delay-load directory.
"""
import struct
import sys

# Windows' KnownDLLs (HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\
# KnownDLLs on Windows 10 and 11), plus ntdll and kernelbase, which the loader
# maps before any search. Lower case.
KNOWN_DLLS = frozenset("""
advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll difxapi.dll gdi32.dll
gdiplus.dll imagehlp.dll imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll
nsi.dll ole32.dll oleaut32.dll psapi.dll rpcrt4.dll sechost.dll setupapi.dll
shcore.dll shell32.dll shlwapi.dll user32.dll wldap32.dll wow64.dll wow64win.dll
ws2_32.dll ntdll.dll kernelbase.dll
""".split())


class PEError(Exception):
    pass


def imports(data):
    """(normal imports, delay-load imports) of a PE image, as lists of names."""
    if data[:2] != b"MZ":
        raise PEError("not an MZ executable")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise PEError("no PE signature")
    sections, optSize = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = opt + (112 if magic == 0x20B else 96)
    table = opt + optSize

    def offset(rva):
        for i in range(sections):
            vsize, vaddr, rawSize, rawPtr = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            if vaddr <= rva < vaddr + max(vsize, rawSize):
                return rawPtr + rva - vaddr
        raise PEError(f"RVA {rva:#x} is in no section")

    def name(rva):
        start = offset(rva)
        return data[start:data.index(b"\0", start)].decode("ascii")

    def directory(index, entrySize, nameField):
        rva, size = struct.unpack_from("<II", data, dirs + 8 * index)
        names = []
        if rva == 0:
            return names
        at = offset(rva)
        while True:
            entry = data[at:at + entrySize]
            if len(entry) < entrySize or entry == bytes(entrySize):
                return names
            names.append(name(struct.unpack_from("<I", entry, nameField)[0]))
            at += entrySize

    return directory(1, 20, 12), directory(13, 32, 4)


def main(argv):
    check = "--only-known-dlls" in argv
    paths = [a for a in argv if a != "--only-known-dlls"]
    if len(paths) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    with open(paths[0], "rb") as f:
        normal, delayed = imports(f.read())
    for dll in normal:
        print(dll)
    for dll in delayed:
        print(dll, "(delay-loaded)")
    if not check:
        return 0
    bad = [dll for dll in normal + delayed if dll.lower() not in KNOWN_DLLS]
    if bad:
        print(f"FAIL: {paths[0]} imports DLLs that are not KnownDLLs, which Windows would look "
              f"for first in the program's folder: {', '.join(bad)}", file=sys.stderr)
        return 1
    print(f"ok: {len(normal)} imported DLLs, all KnownDLLs")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

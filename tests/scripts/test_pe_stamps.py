"""tests/support/pe_stamps.py finds each kind of stamp and build path that
would make two builds of one source differ.

Works on copies of the built exe (VELUNARA_EXE), each altered in one place,
with its checksum set again afterwards so that only the alteration shows.
"""
import os
import struct
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import pe_stamps  # noqa: E402

BUILD_PATH = "/home/builder/velunara-tree/build/windows"


def fixChecksum(data):
    image = pe_stamps.Image(bytes(data))
    struct.pack_into("<I", data, image.checksumOffset,
                     pe_stamps.peChecksum(bytes(data), image.checksumOffset))


def setCoffStamp(data):
    struct.pack_into("<I", data, pe_stamps.Image(bytes(data)).coff + 4, 0x6B21806C)


def setResourceStamp(data):
    image = pe_stamps.Image(bytes(data))
    struct.pack_into("<I", data, image.offset(image.directory(2)[0]) + 4, 0x6B21806C)


def setVersionDate(data):
    at = bytes(data).find(struct.pack("<I", pe_stamps.VS_FIXEDFILEINFO_SIGNATURE))
    struct.pack_into("<II", data, at + 44, 0x01DC, 0x12345678)


def setSymbolTable(data):
    struct.pack_into("<I", data, pe_stamps.Image(bytes(data)).coff + 8, 0x1000)


def writeText(encoding, text):
    """Appends text after the last section, where data that no section maps
    (an overlay) would be."""
    def alter(data):
        data += b"\0" + text.encode(encoding) + b"\0"
    return alter


def sign(data):
    """Appends a certificate table that names the build path and a date, as a
    signature's signing time and certificate names may: nothing in it
    counts."""
    blob = b"\0" * ((8 - len(data) % 8) % 8)
    table = len(data) + len(blob)
    payload = (BUILD_PATH + " Dec 15 2026 18:01:16").encode()
    entry = struct.pack("<IHH", 8 + len(payload), 0x0200, 0x0002) + payload
    entry += b"\0" * ((8 - len(entry) % 8) % 8)
    data += blob + entry
    image = pe_stamps.Image(bytes(data))
    dirs = image.opt + (112 if struct.unpack_from("<H", data, image.opt)[0] == 0x20B else 96)
    struct.pack_into("<II", data, dirs + 8 * 4, table, len(entry))


class PEStampsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        exe = os.environ.get("VELUNARA_EXE")
        if not exe:
            raise unittest.SkipTest("VELUNARA_EXE names the built exe (CTest sets it)")
        cls.exe = Path(exe).read_bytes()

    def findings(self, alter=None, fix=True):
        data = bytearray(self.exe)
        if alter:
            alter(data)
        if fix:
            fixChecksum(data)
        return pe_stamps.check(bytes(data), [BUILD_PATH + "/"])

    def testBuiltExeIsClean(self):
        self.assertEqual(self.findings(), [])
        self.assertEqual(self.findings(fix=False), [], "the linker's checksum is the file's own")

    def testEachStampAndPathIsFound(self):
        cases = [
            ("link time in the COFF header", setCoffStamp, "COFF header: TimeDateStamp"),
            ("resource directory stamp", setResourceStamp, "resource directory table"),
            ("file date in the version information", setVersionDate,
             "version information: file date"),
            ("symbol table", setSymbolTable, "COFF symbol table"),
            ("build path in UTF-8", writeText("utf-8", BUILD_PATH + "/host-headers/x.hpp"),
             "build path"),
            ("build path in UTF-16", writeText("utf-16-le", BUILD_PATH + "\\x"), "(utf-16-le)"),
            ("__DATE__", writeText("utf-8", "built Dec  5 2026"), "date or time 'Dec  5 2026'"),
            ("__TIME__", writeText("utf-8", "at 18:01:16."), "date or time '18:01:16'"),
        ]
        for name, alter, expected in cases:
            with self.subTest(name):
                found = self.findings(alter)
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])

    def testChecksumThatDoesNotFollowFromTheBytes(self):
        found = self.findings(writeText("utf-8", "changed after linking"), fix=False)
        self.assertEqual(len(found), 1, found)
        self.assertIn("CheckSum", found[0])

    def testSignatureIsLeftOutOfTheSearch(self):
        self.assertEqual(self.findings(sign), [])
        found = self.findings(lambda d: (writeText("utf-8", BUILD_PATH)(d), sign(d)))
        self.assertEqual(len(found), 1, found)
        self.assertIn("build path", found[0])


if __name__ == "__main__":
    unittest.main()

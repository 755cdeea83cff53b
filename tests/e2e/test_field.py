"""What users meet outside the lab, through the real program under Wine:
profiles whose paths Windows cannot take, programs that hold the
connector's new files for a moment (scanners, indexers, backup tools), and
temporary files left behind by an interrupted run."""

import os
import shutil
import time

import rig
from test_install import (INSTALL_QUESTION, INSTALLED_NOTICE, RUN_KEY, UNINSTALL_KEY,
                          UNINSTALL_QUESTION, NotInstalledTestCase, installedExe, makeFont)

PATH_TOO_LONG = ("A pasta de aplicativos do seu usuário do Windows tem um caminho longo demais "
                 "para o conector.")
OCTET = {"Content-Type": "application/octet-stream"}
# The longest LocalAppData whose paths all fit MAX_PATH: a stored font,
# <LocalAppData>\Velunaria\Conector\fontes-ativas\<64 digits>.ttf, is 102
# units longer and must stay within 259.
LONGEST_LOCAL_APP_DATA = 157


def waitFor(condition, what, timeout=30, process=None):
    deadline = time.monotonic() + timeout
    while not condition():
        if process is not None and not process.running():
            raise rig.RigError(f"{what}: {process.describe()}")
        if time.monotonic() >= deadline:
            raise rig.RigTimeout(f"{what}: not within {timeout} s")
        time.sleep(0.05)


class FieldTest(NotInstalledTestCase):

    # ------------------------------------------------------------ helpers

    def profileOfLength(self, units):
        """A LocalAppData folder, as (Windows path, Unix path), whose Windows
        path is `units` UTF-16 units long, with accented letters and blanks
        as real profiles have them. Removed after the test."""
        base = "C:\\users\\" + rig.wineUser() + "\\"
        stem = "Configurações de José "
        name = stem + "x" * (units - len(base) - len(stem))
        windows = base + name
        self.assertEqual(len(windows.encode("utf-16-le")) // 2, units)
        unix = rig.winePrefix / "drive_c" / "users" / rig.wineUser() / name
        self.addCleanup(shutil.rmtree, unix, True)
        return windows, unix

    def withLocalAppData(self, value, exe, *args, name):
        """exe started with LocalAppData set to `value` for it and its
        children."""
        return rig.start(rig.tool("with_local_app_data"), value, rig.windowsPath(exe), *args,
                         name=name)

    def pair(self, answer=None):
        pending = rig.requestInBackground("POST", "/v1/conectar")
        window = rig.waitBox(timeout=60)
        if answer is not None:
            answer()
        rig.answerBox(window, "yes")
        reply = pending.result(60)
        self.assertEqual(reply.status, 200, reply)
        return reply.json()["token"]

    def startHolder(self, holdMs, *dirs):
        holder = rig.start(rig.tool("hold_new_files"), str(holdMs), "300",
                           *(rig.windowsPath(d) for d in dirs), name="hold_new_files")
        waitFor(lambda: "watching" in holder.stdout(), "the holder starts", process=holder)
        return holder

    def heldNames(self, holder):
        return [line[5:] for line in holder.stdout().splitlines() if line.startswith("held ")]

    def uploadHeld(self, conn, holder, body, token):
        """An upload whose temporary file the holder holds: the body's last
        byte is sent only once the holder has said that it holds a new
        .font- file, so that the connector's rename of that file meets it
        held, however busy the machine."""
        def heldTemps():
            return [n for n in self.heldNames(holder) if n.startswith(".font-")]

        before = len(heldTemps())
        return conn.request(
            "POST", "/v1/fontes", body, token=token, headers=OCTET,
            midway=lambda: waitFor(lambda: len(heldTemps()) > before,
                                   "the holder holds the upload's file", process=holder))

    # ------------------------------------------------------------ paths

    def testInstallRefusesAProfileWhosePathsDoNotFit(self):
        value, unix = self.profileOfLength(LONGEST_LOCAL_APP_DATA + 1)
        installer = self.withLocalAppData(value, rig.connectorExe, name="installer")
        window = rig.waitBox(timeout=60)
        rig.answerBox(window, "yes")
        waitFor(lambda: len(installer.boxTexts()) >= 2, "the error box", 60, installer)
        self.assertEqual([str(t) for t in installer.boxTexts()], [INSTALL_QUESTION, PATH_TOO_LONG])
        rig.answerBox(rig.waitBox(timeout=30), "ok")
        self.assertEqual(installer.wait(30), 0)
        self.assertFalse((unix / "Velunaria").exists(), "nothing is made")
        self.assertIsNone(rig.regQuery(UNINSTALL_KEY))
        self.assertIsNone(rig.regQuery(RUN_KEY, "VelunariaLetravento"))
        self.assertFalse(rig.connectorPresent())
        self.assertFalse(rig.portOpen())

    def testServingRefusesAProfileWhosePathsDoNotFit(self):
        value, unix = self.profileOfLength(LONGEST_LOCAL_APP_DATA + 1)
        conn = self.withLocalAppData(value, rig.connectorExe, "--serve", name="connector")
        waitFor(lambda: conn.boxTexts(), "the error box", 60, conn)
        self.assertEqual([str(t) for t in conn.boxTexts()], [PATH_TOO_LONG])
        self.assertFalse(rig.portOpen())
        rig.answerBox(rig.waitBox(timeout=30), "ok")
        self.assertEqual(conn.wait(30), 0)
        self.assertFalse((unix / "Velunaria").exists())

    def testAProfileAtTheLimitInstallsAndStoresFonts(self):
        value, unix = self.profileOfLength(LONGEST_LOCAL_APP_DATA)
        installer = self.withLocalAppData(value, rig.connectorExe, name="installer")
        rig.answerBox(rig.waitBox(timeout=60), "yes")
        waitFor(lambda: len(installer.boxTexts()) >= 2, "the notice", 60, installer)
        self.assertEqual([str(t) for t in installer.boxTexts()],
                         [INSTALL_QUESTION, INSTALLED_NOTICE])
        rig.answerBox(rig.waitBox(timeout=30), "ok")
        self.assertEqual(installer.wait(30), 0)
        self.addCleanup(lambda: rig.connectorPresent() and rig.stopConnector())
        rig.waitPortOpen(30)

        token = self.pair()
        up = rig.request("POST", "/v1/fontes", makeFont(self.work, "Perfil Longo").read_bytes(),
                         token=token, headers=OCTET)
        self.assertEqual(up.status, 200, up)
        stored = unix / "Velunaria" / "Conector" / "fontes-ativas" / (up.json()["id"] + ".ttf")
        self.assertTrue(stored.is_file())
        self.assertEqual(len(rig.windowsPath(stored)), 259, "exactly MAX_PATH with its NUL")
        rig.stopConnector()

    # ------------------------------------------------------------ held files

    def testFilesHeldByAnotherProgramOnlySlowThingsDown(self):
        conn = rig.startConnector()
        # Each file held for 250 ms after its writer closed it: an upload
        # meets its own font file and the catalog's file held one after the
        # other, within the connector's 2 s of patience for the whole call.
        holder = self.startHolder(250, rig.appDir(), rig.catalogDir())
        token = self.pair()

        ids = []
        for n in range(4):
            body = makeFont(self.work, f"Segurada {os.urandom(3).hex()} {n}").read_bytes()
            up = self.uploadHeld(conn, holder, body, token)
            self.assertEqual(up.status, 200, up)
            ids.append(up.json()["id"])
        listed = conn.request("GET", "/v1/fontes", token=token).json()["fonts"]
        self.assertEqual(sorted(f["id"] for f in listed), sorted(ids))
        self.assertTrue(all(f["active"] for f in listed))

        for fontId in ids:
            gone = conn.request("DELETE", "/v1/fontes/" + fontId, token=token)
            self.assertEqual(gone.status, 200, gone)
            self.assertFalse((rig.catalogDir() / (fontId + ".ttf")).exists())

        # The catalog's file, replaced at each change, is held too once the
        # holder has seen its last replacement.
        waitFor(lambda: "ativas.json" in self.heldNames(holder), "the catalog's file is held",
                process=holder)

        # A second pairing while the browser keys' file is held: the rename
        # onto it waits until the holder lets go.
        keys = rig.appDir() / "navegadores.json"

        def holdKeys():
            keyHolder = rig.start(rig.tool("hold_file"), rig.windowsPath(keys), "1",
                                  name="hold_file")
            waitFor(lambda: "held" in keyHolder.stdout(), "the keys are held", process=keyHolder)

        second = self.pair(answer=holdKeys)
        self.assertEqual(conn.request("GET", "/v1/fontes", token=second).status, 200)
        self.assertEqual(conn.stop(), 0)
        left = [p.name for p in rig.appDir().rglob(".*")]
        self.assertEqual(left, [], "no temporary file left")

    # ------------------------------------------------------------ leftovers

    def testLeftoversOfInterruptedRunsAreRemoved(self):
        catalog = rig.catalogDir()
        catalog.mkdir(parents=True)
        app = rig.appDir()
        shutil.copy(rig.connectorExe, installedExe())
        (app / "navegadores.json").write_text("[]")
        for name in (".write-1", ".instalar-2"):
            (app / name).write_bytes(b"x")
        for name in (".write-3", ".font-4"):
            (catalog / name).write_bytes(b"x")

        conn = rig.startConnector(exe=installedExe())
        self.assertFalse((app / ".write-1").exists(), "the serving role's start removes it")
        self.assertTrue((app / ".instalar-2").exists(), "an installer's file is not the connector's")
        self.assertEqual(sorted(p.name for p in catalog.iterdir()), [])
        self.assertEqual(conn.stop(), 0)

        # Left by a later interruption, after the last start.
        (app / ".write-5").write_bytes(b"x")
        uninstaller = rig.start(installedExe(), "--uninstall", name="uninstaller")
        box = uninstaller.nextBox(timeout=60)
        self.assertBoxText(box.text, UNINSTALL_QUESTION)
        box.yes()
        self.assertEqual(uninstaller.wait(60), 0)
        left = sorted(p.name for p in app.iterdir())
        self.assertNotIn(".write-5", left)
        self.assertNotIn(".instalar-2", left)
        self.assertNotIn("navegadores.json", left)


if __name__ == "__main__":
    import unittest
    unittest.main()

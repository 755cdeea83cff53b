"""Installation and uninstallation of the real program under Wine, as one
story from an empty application directory: install, pair, upload, restart
from the Run value, upgrade, reinstall from the installed file, uninstall.
Every message box is answered as a user would and its text checked."""

import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import rig

INSTALL_QUESTION = (
    "Instalar o conector para o seu usuário do Windows?\n\n"
    "Você controla as fontes na aba do Letravento. O conector inicia ao entrar no Windows e "
    "restaura suas fontes ativas mesmo sem internet. Para removê-lo, use Aplicativos instalados.")
INSTALLED_NOTICE = (
    "Conector disponível. Volte à aba do Letravento e clique em Conectar ao Windows.")
UNINSTALL_QUESTION = (
    "Remover o conector, desativar as fontes desta sessão e apagar as cópias que ele guardou? "
    "Seus arquivos originais continuam nas pastas de origem.")
NOT_STARTED = (
    "O conector foi instalado, mas não iniciou. Verifique se outro aplicativo ocupa a porta "
    "local 47736.")
PORT_TAKEN = "Outra instância ou aplicativo já usa o endereço do conector."
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VelunariaLetraventoConector"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"

REMOVER = (
    b"@echo off\r\n"
    b"setlocal DisableDelayedExpansion\r\n"
    b"cd /d \"%~dp0\" || exit /b 1\r\n"
    b"for /l %%I in (1,1,25) do (\r\n"
    b"  del /q Velunaria-Conector.exe 2>nul\r\n"
    b"  if not exist Velunaria-Conector.exe goto done\r\n"
    b"  ping -n 2 127.0.0.1 >nul\r\n"
    b")\r\n"
    b":done\r\n"
    b"cd /d \"%TEMP%\"\r\n"
    b"rmdir \"%~dp0fontes-ativas\" 2>nul\r\n"
    b"(goto) 2>nul & del \"%~f0\" & rmdir \"%~dp0.\" 2>nul\r\n")

# Debian's interpreter, for which python3-fonttools is installed.
HOST_PYTHON = "/usr/bin/python3"
MAKE_FONT = rig.sourceDir / "tests" / "support" / "make_font.py"


def installedExe():
    return rig.appDir() / "Velunaria-Conector.exe"


def installedWindowsPath():
    return rig.windowsPath(installedExe())


def removeRegistry():
    rig.wine("reg", "delete", RUN_KEY, "/v", "VelunariaLetravento", "/f")
    rig.wine("reg", "delete", UNINSTALL_KEY, "/f")


def makeFont(directory, family):
    path = Path(directory) / (family.replace(" ", "-") + ".ttf")
    subprocess.run([HOST_PYTHON, str(MAKE_FONT), str(path), "--family", family],
                   check=True, timeout=120)
    return path


def connectorPids():
    return sorted(pid for pid, name in rig.wineProcesses().items()
                  if name == "velunaria-conector.exe")


class NotInstalledTestCase(rig.RigTestCase):
    """Each test starts and ends with no installation in the prefix (no
    application directory, no registry entries), and has a scratch
    directory of its own, `work`."""

    def setUp(self):
        super().setUp()
        shutil.rmtree(rig.appDir().parent, ignore_errors=True)
        removeRegistry()
        self.addCleanup(removeRegistry)
        self.addCleanup(shutil.rmtree, rig.appDir().parent, True)
        self.work = Path(tempfile.mkdtemp(dir=rig.buildDir, prefix=f"e2e-{type(self).__name__}-"))
        self.addCleanup(shutil.rmtree, self.work, True)


class InstallTest(NotInstalledTestCase):

    def runInstaller(self, exe, answer="yes", expectNotice=True):
        installer = rig.start(exe, name="installer")
        box = installer.nextBox(timeout=60)
        self.assertBoxText(box.text, INSTALL_QUESTION)
        box.answer(answer)
        if expectNotice:
            notice = installer.nextBox(timeout=60)
            self.assertBoxText(notice.text, INSTALLED_NOTICE)
            notice.ok()
        self.assertEqual(installer.wait(60), 0)
        return installer

    def testNoLeavesEverythingAsItWas(self):
        self.runInstaller(rig.connectorExe, answer="no", expectNotice=False)
        self.assertFalse(rig.appDir().exists(), "not even the directory is made")
        self.assertIsNone(rig.regQuery(UNINSTALL_KEY))
        self.assertFalse(rig.connectorPresent())

    def testPortHeldByAnotherProgram(self):
        holder = rig.holdPortFromLinux()
        self.addCleanup(holder.close)
        installer = rig.start(rig.connectorExe, name="installer")
        installer.nextBox(timeout=60).yes()
        # The connector it started shows its own error box (its trace shares
        # the installer's stderr); the installer gives up after its 50
        # presence tests, about 5 s.
        deadline = time.monotonic() + 60
        while NOT_STARTED not in installer.boxTexts():
            self.assertLess(time.monotonic(), deadline, installer.boxTexts())
            time.sleep(0.2)
        self.assertIn(PORT_TAKEN, installer.boxTexts())
        rig.answerBox(rig.waitBox(pid=installer.pid, timeout=30), "ok")
        self.assertEqual(installer.wait(60), 0)

    def testWholeStory(self):
        exe = rig.connectorExe
        original = exe.read_bytes()

        # 1. Install from outside the application directory.
        self.runInstaller(exe)
        self.assertEqual(installedExe().read_bytes(), original)
        self.assertEqual((rig.appDir() / "remover.cmd").read_bytes(), REMOVER)
        path = installedWindowsPath()
        expected = {
            "DisplayName": "Velunara - Conector de fontes",
            "DisplayVersion": "1.0.1",
            "Publisher": "Velunara",
            "UninstallString": f'"{path}" --uninstall',
        }
        for name, data in expected.items():
            self.assertEqual(rig.regQuery(UNINSTALL_KEY, name), data, name)
        self.assertEqual(rig.regQuery(RUN_KEY, "VelunariaLetravento"), f'"{path}" --serve')
        self.assertTrue(rig.connectorPresent())
        rig.waitPortOpen(30)
        self.assertEqual(rig.request("GET", "/v1/fontes").status, 401)
        self.assertFalse(any(p.name.startswith(".instalar-") for p in rig.appDir().iterdir()))

        # 2. Pair through the real prompt, upload a font made now; another
        # process sees it.
        token = self.pairWithPrompt()
        family = "Velunara Historia " + os.urandom(4).hex()
        font = makeFont(self.work, family)
        up = rig.request("POST", "/v1/fontes?nome=Hist%C3%B3ria", font.read_bytes(), token=token,
                         headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(up.status, 200, up)
        record = up.json()
        self.assertTrue(record["active"])
        self.assertTrue(record["visibleToApplications"])
        self.assertEqual(rig.run(installedExe(), "--verificar-fonte", record.get("menu", ""),
                                 record["family"]), 0)

        # 3. Stop, then start again as the logon does, with the Run value.
        rig.stopConnector(timeout=30)
        self.assertEqual(rig.run(installedExe(), "--verificar-fonte", "", record["family"]), 2,
                         "the stop unregistered the font")
        runLine = rig.regQuery(RUN_KEY, "VelunariaLetravento")
        self.assertTrue(runLine.startswith('"') and runLine.endswith('" --serve'))
        conn = rig.startConnector(exe=installedExe())
        listed = rig.request("GET", "/v1/fontes", token=token)
        self.assertEqual(listed.status, 200)
        fonts = listed.json()["fonts"]
        self.assertEqual([f["id"] for f in fonts], [record["id"]])
        self.assertTrue(fonts[0]["active"])
        self.assertEqual(rig.run(installedExe(), "--verificar-fonte", "", record["family"]), 0)

        # 4. A different build installed while the connector runs: it is
        # stopped, replaced and started again.
        newer = self.work / "Velunaria-Conector.exe"
        newer.write_bytes(original + b"\0another build\0")
        self.runInstaller(newer)
        self.assertEqual(conn.wait(30), 0, "the running connector was stopped in order")
        self.assertEqual(installedExe().read_bytes(), newer.read_bytes())
        self.assertTrue(rig.connectorPresent())
        rig.waitPortOpen(30)
        self.assertEqual(rig.request("GET", "/v1/fontes", token=token).status, 200)
        running = connectorPids()
        self.assertEqual(len(running), 1)

        # 5. The installer run from the installed file itself: no copy, no
        # stop; the script and the registry are written again.
        (rig.appDir() / "remover.cmd").write_bytes(b"changed")
        rig.wine("reg", "delete", UNINSTALL_KEY, "/v", "Publisher", "/f")
        before = installedExe().stat().st_mtime_ns
        self.runInstaller(installedExe())
        self.assertEqual(installedExe().stat().st_mtime_ns, before)
        self.assertEqual(connectorPids(), running, "the running connector was left alone")
        self.assertEqual((rig.appDir() / "remover.cmd").read_bytes(), REMOVER)
        self.assertEqual(rig.regQuery(UNINSTALL_KEY, "Publisher"), "Velunara")

        # 6. Uninstall: No changes nothing; Yes removes what the connector
        # stored and registered.
        (rig.catalogDir() / "notas.txt").write_text("fica")
        uninstaller = rig.start(installedExe(), "--uninstall", name="uninstaller")
        box = uninstaller.nextBox(timeout=60)
        self.assertBoxText(box.text, UNINSTALL_QUESTION)
        box.no()
        self.assertEqual(uninstaller.wait(30), 0)
        self.assertTrue(rig.connectorPresent())
        self.assertIsNotNone(rig.regQuery(UNINSTALL_KEY))

        uninstaller = rig.start(installedExe(), "--uninstall", name="uninstaller")
        uninstaller.nextBox(timeout=60).yes()
        self.assertEqual(uninstaller.wait(60), 0)
        self.assertEqual(uninstaller.boxTexts(), [UNINSTALL_QUESTION], "no final notice")
        self.assertFalse(rig.connectorPresent())
        self.assertEqual(rig.run(rig.connectorExe, "--verificar-fonte", "", record["family"]), 2,
                         "the fonts left the session")
        self.assertIsNone(rig.regQuery(UNINSTALL_KEY))
        self.assertIsNone(rig.regQuery(RUN_KEY, "VelunariaLetravento"))
        self.assertFalse((rig.appDir() / "navegadores.json").exists())
        left = sorted(p.name for p in rig.catalogDir().iterdir())
        self.assertEqual(left, ["notas.txt"], "only the catalog's own files are deleted")
        # remover.cmd was started, but Wine's cmd.exe stops at its first line
        # ("cd /d ... || exit /b 1"), so the installed file and the script
        # stay here; on Windows the script removes them once we have ended.

    def pairWithPrompt(self):
        pending = rig.requestInBackground("POST", "/v1/conectar")
        window = rig.waitBox(timeout=60)
        rig.answerBox(window, "yes")
        reply = pending.result(60)
        self.assertEqual(reply.status, 200, reply)
        body = reply.json()
        self.assertEqual(list(body), ["token", "version"])
        return body["token"]


if __name__ == "__main__":
    import unittest
    unittest.main()

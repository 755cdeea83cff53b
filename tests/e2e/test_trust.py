"""The connector run from a download folder that a hostile page has seeded
with DLLs named like system DLLs (bcrypt.dll, mswsock.dll): no role loads
them. Wine is told to search for those DLLs as Windows does
(WINEDLLOVERRIDES=...=n,b), so a DLL beside the exe would be taken if the
exe asked for it by its bare name.

Also keeps a picture of the installation box, as a user sees it."""
import shutil
import tempfile
import time
import unittest
from pathlib import Path

import rig

PLANTED = ("bcrypt.dll", "mswsock.dll")
# Windows' search order for these DLLs, and no Mono or Gecko install.
SEARCH_AS_WINDOWS = {"WINEDLLOVERRIDES": "bcrypt,mswsock=n,b;mscoree,mshtml="}
INSTALL_QUESTION_START = "Instalar o conector para o seu usuário do Windows?"
UNINSTALL_QUESTION_START = "Remover o conector"


class PlantedDlls(rig.RigTestCase):
    def setUp(self):
        super().setUp()
        downloads = rig.winePrefix / "drive_c" / "users" / rig.wineUser() / "Downloads"
        downloads.mkdir(parents=True, exist_ok=True)
        self.folder = Path(tempfile.mkdtemp(prefix="e2e-trust-", dir=downloads))
        self.addCleanup(shutil.rmtree, self.folder, True)
        for dll in PLANTED:
            shutil.copy(rig.buildDir / "planted" / dll, self.folder / dll)
        self.exe = self.folder / rig.connectorExe.name
        shutil.copy(rig.connectorExe, self.exe)
        # The installer must not meet a real installation of an earlier story.
        self.addCleanup(shutil.rmtree, rig.appDir(), True)

    def markers(self):
        return sorted(p.name for p in self.folder.glob("*.loaded"))

    def start(self, *args, name):
        return rig.start(self.exe, *args, env=SEARCH_AS_WINDOWS, name=name)

    def testControlTheRigSeesAPlantedDllTaken(self):
        importer = self.folder / "bcrypt_importer.exe"
        shutil.copy(rig.tool("bcrypt_importer"), importer)
        proc = rig.start(importer, env=SEARCH_AS_WINDOWS, name="bcrypt_importer")
        # The planted DLL has none of bcrypt's procedures, so the program
        # fails once it has loaded it (and Wine may start its debugger): the
        # marker is what counts.
        deadline = time.monotonic() + 60
        while "bcrypt.dll.loaded" not in self.markers() and time.monotonic() < deadline:
            time.sleep(0.2)
        proc.kill()
        self.assertIn("bcrypt.dll.loaded", self.markers(),
                      "Wine did not load the planted DLL for a program that imports it: "
                      "this story could not see the fault")

    def testNoRoleLoadsThem(self):
        # The probe.
        probe = self.start("--verificar-fonte", "", "x", name="probe")
        self.assertEqual(probe.wait(60), 2)
        self.assertEqual(self.markers(), [], "probe")

        # Serving, with a request whose bearer test hashes (bcrypt), then a stop.
        conn = rig.startConnector(exe=self.exe, env=SEARCH_AS_WINDOWS)
        resp = conn.request("GET", "/v1/fontes", token="0" * 64)
        self.assertEqual(resp.status, 401)
        self.assertEqual(conn.stop(), 0)
        self.assertEqual(self.markers(), [], "serving")

        # Installation answered No; its box is kept as a picture.
        installer = self.start(name="installer")
        box = installer.nextBox(timeout=60)
        self.assertTrue(str(box.text).startswith(INSTALL_QUESTION_START), box.text)
        shot = rig.screenshot("installation-box")
        self.assertGreater(shot.stat().st_size, 1000)
        box.no()
        self.assertEqual(installer.wait(60), 0)
        self.assertEqual(self.markers(), [], "installation")

        # Uninstallation answered No.
        uninstaller = self.start("--uninstall", name="uninstaller")
        box = uninstaller.nextBox(timeout=60)
        self.assertTrue(str(box.text).startswith(UNINSTALL_QUESTION_START), box.text)
        box.no()
        self.assertEqual(uninstaller.wait(60), 0)
        self.assertEqual(self.markers(), [], "uninstallation")


if __name__ == "__main__":
    unittest.main()

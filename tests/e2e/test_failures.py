"""The ways out that a user rarely meets, through the real program under Wine:
a connector that never finishes stopping, an installed file that another
program holds open, a registry tool that fails, and stops that come while
a pairing box is open or an upload is under way."""

import os
import shutil
import socket
import time

import rig
from test_install import (INSTALL_QUESTION, RUN_KEY, UNINSTALL_KEY, UNINSTALL_QUESTION,
                          NotInstalledTestCase, installedExe, makeFont)

STILL_STOPPING = "O conector ainda está encerrando. Tente novamente em instantes."
OCTET = {"Content-Type": "application/octet-stream"}


class FailuresTest(NotInstalledTestCase):
    def seedInstallation(self):
        """An installed connector's files and registry entries, without running it."""
        catalog = rig.catalogDir()
        catalog.mkdir(parents=True)
        shutil.copy(rig.connectorExe, installedExe())
        (rig.appDir() / "navegadores.json").write_text('["' + "a" * 64 + '"]')
        (catalog / "ativas.json").write_text("{}")
        stored = catalog / ("b" * 64 + ".ttf")
        stored.write_bytes(b"font bytes")
        rig.wine("reg", "add", RUN_KEY, "/v", "VelunariaLetravento", "/t", "REG_SZ",
                 "/d", "x", "/f")
        rig.wine("reg", "add", UNINSTALL_KEY, "/v", "DisplayName", "/t", "REG_SZ",
                 "/d", "x", "/f")
        return sorted(p.name for p in rig.appDir().rglob("*"))

    def pair(self):
        pending = rig.requestInBackground("POST", "/v1/conectar")
        rig.answerBox(rig.waitBox(timeout=60), "yes")
        reply = pending.result(60)
        self.assertEqual(reply.status, 200, reply)
        return reply.json()["token"]

    def visible(self, family):
        return rig.run(rig.connectorExe, "--verificar-fonte", "", family) == 0

    # ------------------------------------------------------------ uninstallation

    def testUninstallWhileTheConnectorNeverStops(self):
        before = self.seedInstallation()
        holder = rig.start(rig.tool("stop_event_holder"), "--deaf", "120", name="deaf-holder")
        rig.waitPresence(True, timeout=30)
        uninstaller = rig.start(installedExe(), "--uninstall", name="uninstaller")
        box = uninstaller.nextBox(timeout=60)
        self.assertBoxText(box.text, UNINSTALL_QUESTION)
        started = time.monotonic()
        box.yes()
        error = uninstaller.nextBox(timeout=60)
        waited = time.monotonic() - started
        self.assertBoxText(error.text, STILL_STOPPING)
        # 80 presence tests 125 ms apart.
        self.assertGreater(waited, 9)
        error.ok()
        self.assertEqual(uninstaller.wait(30), 0)
        self.assertTrue(holder.running())
        self.assertEqual(sorted(p.name for p in rig.appDir().rglob("*")), before,
                         "nothing removed")
        self.assertIsNotNone(rig.regQuery(RUN_KEY, "VelunariaLetravento"))
        self.assertIsNotNone(rig.regQuery(UNINSTALL_KEY))

    def testUninstallWithoutACatalogDirectory(self):
        # Installed, never served: there is no catalog directory to list.
        # The failed listing is no error; the rest is removed as always.
        self.seedInstallation()
        shutil.rmtree(rig.catalogDir())
        uninstaller = rig.start(installedExe(), "--uninstall", name="uninstaller")
        uninstaller.nextBox(timeout=60).yes()
        self.assertEqual(uninstaller.wait(60), 0)
        self.assertEqual(uninstaller.boxTexts(), [UNINSTALL_QUESTION], "no error shown")
        self.assertIsNone(rig.regQuery(UNINSTALL_KEY))
        self.assertIsNone(rig.regQuery(RUN_KEY, "VelunariaLetravento"))
        self.assertFalse((rig.appDir() / "navegadores.json").exists())
        self.assertFalse(rig.catalogDir().exists(), "nothing made in its place")

    # ------------------------------------------------------------ installation

    def testInstallWhileTheInstalledFileIsHeldOpen(self):
        rig.appDir().mkdir(parents=True)
        old = rig.connectorExe.read_bytes() + b"\0an older build\0"
        installedExe().write_bytes(old)
        # A connector runs from the installed file; the installer stops it.
        conn = rig.startConnector(exe=installedExe())
        holder = rig.start(rig.tool("hold_file"), rig.windowsPath(installedExe()), "120",
                           name="hold_file")
        deadline = time.monotonic() + 30
        while "held" not in holder.stdout():
            self.assertTrue(holder.running(), holder.describe())
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        # Wine keeps share modes on rename, as Windows does: a rename over
        # the held file fails.
        probeTarget = rig.appDir() / "probe-rename.tmp"
        probeTarget.write_bytes(b"x")
        moved = rig.wine("cmd", "/c", "move", "/y", rig.windowsPath(probeTarget),
                         rig.windowsPath(installedExe()))
        self.assertEqual(installedExe().read_bytes(), old, moved.stdout + moved.stderr)
        probeTarget.unlink(missing_ok=True)

        installer = rig.start(rig.connectorExe, name="installer")
        box = installer.nextBox(timeout=60)
        self.assertBoxText(box.text, INSTALL_QUESTION)
        started = time.monotonic()
        box.yes()
        self.assertEqual(conn.wait(30), 0, "the running connector was stopped in order")
        failure = installer.nextBox(timeout=60)
        # 40 renames 150 ms apart, then the rename's own error.
        self.assertGreater(time.monotonic() - started, 5)
        self.assertNotIn("Conector disponível", str(failure.text))
        failure.ok()
        self.assertEqual(installer.wait(30), 0)
        self.assertEqual(installedExe().read_bytes(), old, "the old installed file stays")
        self.assertEqual([p.name for p in rig.appDir().iterdir() if p.name.startswith(".instalar-")],
                         [], "the temporary copy is deleted")
        self.assertIsNone(rig.regQuery(UNINSTALL_KEY), "no step after the failing one")
        # The connector stopped on the way stays stopped.
        time.sleep(1)
        self.assertFalse(rig.connectorPresent())
        self.assertFalse(rig.portOpen())

    def testFailingRegistryTool(self):
        # Wine sets SystemRoot itself in every process, so the failing tool
        # takes the place of the prefix's own reg.exe for this test, and Wine
        # is told to run that file rather than its built-in reg.
        system = rig.winePrefix / "drive_c" / "windows" / "system32"
        saved = self.work / "reg.exe"
        shutil.copy2(system / "reg.exe", saved)
        self.addCleanup(lambda: (system / "reg-calls.txt").unlink(missing_ok=True))
        self.addCleanup(shutil.copy2, saved, system / "reg.exe")
        shutil.copy(rig.tool("failing_reg"), system / "reg.exe")
        installer = rig.start(rig.connectorExe, name="installer",
                              env={"WINEDLLOVERRIDES": "reg.exe=n;mscoree,mshtml="})
        box = installer.nextBox(timeout=60)
        self.assertBoxText(box.text, INSTALL_QUESTION)
        box.yes()
        failure = installer.nextBox(timeout=60)
        self.assertBoxText(failure.text, "exit status 5")
        failure.ok()
        self.assertEqual(installer.wait(30), 0)
        calls = (system / "reg-calls.txt").read_bytes().decode("utf-16-le").splitlines()
        self.assertEqual(len(calls), 1, "nothing written after the failing value")
        self.assertIn("DisplayName", calls[0])
        self.assertIsNone(rig.regQuery(UNINSTALL_KEY))
        self.assertIsNone(rig.regQuery(RUN_KEY, "VelunariaLetravento"))
        self.assertFalse(rig.connectorPresent(), "nothing started")

    # ------------------------------------------------------------ stops

    def uploadOne(self, conn, token):
        family = "Velunara Parada " + os.urandom(4).hex()
        font = makeFont(self.work, family).read_bytes()
        up = conn.request("POST", "/v1/fontes?nome=Parada", font, token=token, headers=OCTET)
        self.assertEqual(up.status, 200, up)
        family = up.json()["family"]
        self.assertTrue(self.visible(family))
        return family

    def testControlAKilledConnectorLeavesItsFontBehind(self):
        """What the stops below guard against: a font stays in the session
        when its connector ends without unregistering it (here, killed)."""
        conn = rig.startConnector()
        family = self.uploadOne(conn, self.pair())
        conn.kill()
        rig.waitPortClosed(30)
        self.assertTrue(self.visible(family), "Wine dropped the font with its process: "
                        "the stop stories could not see a font left behind")
        # The next start restores it, and an orderly stop removes it.
        again = rig.startConnector()
        self.assertEqual(again.stop(), 0)
        self.assertFalse(self.visible(family))

    def testStopWhileThePairingBoxIsOpen(self):
        conn = rig.startConnector()
        token = self.pair()
        family = self.uploadOne(conn, token)
        pending = rig.requestInBackground("POST", "/v1/conectar")
        rig.waitBox(timeout=60)
        started = time.monotonic()
        self.assertEqual(conn.stop(timeout=30), 0)
        # The 3 s shutdown deadline, then the catalog's close, then the end.
        self.assertLess(time.monotonic() - started, 20)
        self.assertFalse(self.visible(family), "the font left the session")
        try:
            reply = pending.result(30)
            self.assertNotEqual(reply.status, 200, "no token after the stop")
        except OSError:
            pass  # the connection was closed without an answer

    def testStopDuringAnUpload(self):
        conn = rig.startConnector()
        token = self.pair()
        family = self.uploadOne(conn, token)
        second = makeFont(self.work, "Velunara Meio " + os.urandom(4).hex()).read_bytes()
        head = ("POST /v1/fontes?nome=Meio HTTP/1.1\r\n"
                f"Host: {rig.HOST_HEADER}\r\nOrigin: {rig.ORIGIN}\r\nX-Letravento: 1\r\n"
                f"Authorization: Bearer {token}\r\nContent-Type: application/octet-stream\r\n"
                f"Content-Length: {len(second)}\r\n\r\n").encode()
        with socket.create_connection((rig.HOST, rig.PORT), timeout=30) as client:
            client.sendall(head + second[:len(second) // 2])
            time.sleep(0.5)
            self.assertEqual(conn.stop(timeout=30), 0)
            # The rest arrives after the stop: nothing may register it now.
            try:
                client.sendall(second[len(second) // 2:])
            except OSError:
                pass
        self.assertFalse(self.visible(family), "the stop unregistered the first font")
        # Started again, the connector restores the first font only (the
        # second upload never finished), and a stop removes it again.
        again = rig.startConnector()
        listed = again.request("GET", "/v1/fontes", token=token)
        self.assertEqual(listed.status, 200)
        json_fonts = listed.json()["fonts"]
        self.assertEqual([f["family"] for f in json_fonts], [family])
        self.assertEqual(again.stop(), 0)
        self.assertFalse(self.visible(family))


if __name__ == "__main__":
    import unittest
    unittest.main()

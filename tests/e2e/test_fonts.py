"""Pairing through the real approval prompt and the font endpoints of the
real connector under Wine, with fonts made for the run."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import rig

PAIRING_QUESTION = (
    "Permitir que este navegador ative e desative fontes na sua sessão do Windows?\n\n"
    "Site: {origin}\n\n"
    "Autorize somente se você clicou em Conectar ao Windows na sua aba do Letravento.")

HOST_PYTHON = "/usr/bin/python3"
MAKE_FONT = rig.sourceDir / "tests" / "support" / "make_font.py"
OCTET = {"Content-Type": "application/octet-stream"}


class FontsTest(rig.RigTestCase):
    def setUp(self):
        super().setUp()
        shutil.rmtree(rig.appDir(), ignore_errors=True)
        self.work = Path(tempfile.mkdtemp(dir=rig.buildDir, prefix="e2e-fonts-"))
        self.addCleanup(shutil.rmtree, self.work, True)

    def makeFont(self, family, full=None, cff=False):
        path = self.work / (os.urandom(6).hex() + (".otf" if cff else ".ttf"))
        args = [HOST_PYTHON, str(MAKE_FONT), str(path), "--family", family]
        if full is not None:
            args += ["--full", full]
        if cff:
            args.append("--cff")
        subprocess.run(args, check=True, timeout=120)
        return path.read_bytes()

    def pair(self, conn, origin=rig.ORIGIN, answer="yes"):
        pending = conn.requestInBackground("POST", "/v1/conectar", origin=origin)
        box = conn.nextBox(timeout=60)
        self.assertBoxText(box.text, PAIRING_QUESTION.format(origin=origin))
        box.answer(answer)
        return pending.result(60)

    def probe(self, menu, family):
        return rig.run(rig.connectorExe, "--verificar-fonte", menu, family)

    def testPairUploadListRemove(self):
        conn = rig.startConnector()

        refused = self.pair(conn, answer="no")
        self.assertEqual(refused.status, 403)
        self.assertEqual(refused.json(), {"error": "Conexão recusada no Windows."})

        paired = self.pair(conn, origin=rig.ORIGINS[1])
        self.assertEqual(paired.status, 200, paired)
        token = paired.json()["token"]
        self.assertEqual(len(token), 64)
        self.assertEqual(paired.body, ('{"token":"%s","version":"1.0.1"}\n' % token).encode())
        # The token is bound to the origin that paired.
        self.assertEqual(conn.request("GET", "/v1/fontes", token=token).status, 401)
        www = dict(origin=rig.ORIGINS[1], token=token)

        empty = conn.request("GET", "/v1/fontes", **www)
        self.assertEqual(empty.body, b'{"fonts":[],"version":"1.0.1"}\n')

        tag = os.urandom(4).hex()
        family = f"Velunara Prova {tag}"
        up = conn.request("POST", "/v1/fontes?nome=Prova", self.makeFont(family), headers=OCTET, **www)
        self.assertEqual(up.status, 200, up)
        record = up.json()
        self.assertEqual(list(record), ["id", "family", "ext", "menu", "active",
                                        "visibleToApplications"])
        self.assertEqual(record["menu"], family)
        self.assertEqual(record["family"], family + " Regular")
        self.assertEqual(record["ext"], ".ttf")
        self.assertTrue(record["active"])
        self.assertTrue(record["visibleToApplications"])
        self.assertEqual(self.probe("", record["family"]), 0)
        stored = rig.catalogDir() / (record["id"] + ".ttf")
        self.assertTrue(stored.is_file())

        # Names with a tab: the connector drops control characters, the font
        # system keeps them, so no other process finds the stored names.
        hidden = f"Velunara\tOculta {tag}"
        up2 = conn.request("POST", "/v1/fontes", self.makeFont(hidden, hidden + " Bold", cff=True),
                           headers=OCTET, **www)
        self.assertEqual(up2.status, 200, up2)
        other = up2.json()
        self.assertEqual(other["ext"], ".otf")
        self.assertEqual(other["family"], f"VelunaraOculta {tag} Bold")
        self.assertIs(other["visibleToApplications"], False)

        listed = conn.request("GET", "/v1/fontes", **www).json()
        self.assertEqual([f["id"] for f in listed["fonts"]], [record["id"], other["id"]])

        bad = conn.request("POST", "/v1/fontes", b"not a font at all", headers=OCTET, **www)
        self.assertEqual(bad.status, 422)
        self.assertEqual(bad.json(), {"error": "Escolha uma fonte TTF ou OTF individual válida."})

        removed = conn.request("DELETE", "/v1/fontes/" + record["id"], **www)
        self.assertEqual(removed.status, 200)
        self.assertEqual(removed.body, b'{"removed":true}\n')
        self.assertFalse(stored.exists())
        self.assertEqual(self.probe("", record["family"]), 2)
        listed = conn.request("GET", "/v1/fontes", **www).json()
        self.assertEqual([f["id"] for f in listed["fonts"]], [other["id"]])

        self.assertEqual(conn.stop(), 0)
        # Keys and fonts are remembered for the next start.
        self.assertTrue((rig.appDir() / "navegadores.json").is_file())
        self.assertIn(other["id"], (rig.catalogDir() / "ativas.json").read_text())

    def testDamagedBrowserKeysStopTheStartAfterFontsAreUnregistered(self):
        conn = rig.startConnector()
        token = self.pair(conn).json()["token"]
        family = f"Velunara Restaurada {os.urandom(4).hex()}"
        up = conn.request("POST", "/v1/fontes", self.makeFont(family), headers=OCTET, token=token)
        self.assertEqual(up.status, 200, up)
        full = up.json()["family"]
        self.assertEqual(conn.stop(), 0)

        (rig.appDir() / "navegadores.json").write_text("{}")
        again = rig.startConnector(ready=False)
        box = again.nextBox(timeout=60)
        # The reader's own sentence; the font it restored is already gone
        # from the session while the box is open.
        self.assertTrue(str(box.text).startswith("json:"), box.text)
        self.assertEqual(self.probe("", full), 2)
        box.ok()
        self.assertEqual(again.wait(30), 0)
        self.assertFalse(rig.connectorPresent())

        # Repaired, the connector starts and restores the font.
        (rig.appDir() / "navegadores.json").unlink()
        third = rig.startConnector()
        self.assertEqual(self.probe("", full), 0)
        self.assertEqual(third.stop(), 0)


if __name__ == "__main__":
    import unittest
    unittest.main()

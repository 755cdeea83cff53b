"""The serving role of the real connector under Wine: the gate's fixed
answers, a second instance, the orderly stop through the stop event, and a
damaged font list."""

import shutil

import rig

PORT_TAKEN = "Outra instância ou aplicativo já usa o endereço do conector."


class ServingTest(rig.RigTestCase):
    def setUp(self):
        super().setUp()
        # Each story starts from an empty application directory.
        shutil.rmtree(rig.appDir(), ignore_errors=True)

    def testGateAnswers(self):
        conn = rig.startConnector()
        pre = conn.request("OPTIONS", "/x", marker=None)
        self.assertEqual(pre.status, 204)
        self.assertEqual(pre.body, b"")
        self.assertEqual(pre.headers["Access-Control-Allow-Origin"], rig.ORIGIN)
        self.assertEqual(pre.headers["Access-Control-Allow-Private-Network"], "true")

        foreign = conn.request("GET", "/v1/fontes", host="localhost:47736")
        self.assertEqual(foreign.status, 403)
        self.assertEqual(foreign.body, "Origem não autorizada.\n".encode())
        self.assertEqual(foreign.headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertIsNone(foreign.headers.get("Access-Control-Allow-Origin"))

        unmarked = conn.request("GET", "/v1/fontes", marker=None)
        self.assertEqual(unmarked.status, 400)
        self.assertEqual(unmarked.json(), {"error": "Pedido inválido."})
        self.assertEqual(unmarked.headers["Access-Control-Allow-Origin"], rig.ORIGIN)

        anonymous = conn.request("GET", "/v1/fontes")
        self.assertEqual(anonymous.status, 401)
        self.assertEqual(anonymous.body, '{"error":"Conecte este navegador ao Windows."}\n'.encode())
        self.assertEqual(anonymous.headers["Content-Type"], "application/json; charset=utf-8")
        self.assertEqual(conn.stop(), 0)

    def testSecondInstanceShowsErrorAndFirstKeepsServing(self):
        first = rig.startConnector()
        second = rig.startConnector(ready=False)
        box = second.nextBox(timeout=60)
        self.assertBoxText(box.text, PORT_TAKEN)
        box.ok()
        self.assertEqual(second.wait(30), 0)
        self.assertTrue(first.running())
        self.assertEqual(first.request("OPTIONS", "/", marker=None).status, 204)
        self.assertTrue(rig.connectorPresent())
        self.assertEqual(first.stop(), 0)

    def testStopEndsInOrder(self):
        conn = rig.startConnector()
        self.assertTrue(rig.connectorPresent())
        self.assertEqual(conn.stop(), 0)
        self.assertEqual(conn.boxTexts(), [])
        self.assertFalse(rig.connectorPresent())
        rig.waitPortClosed(10)
        # The catalog directory was made at start.
        self.assertTrue(rig.catalogDir().is_dir())

    def testDamagedFontListShowsItsSentence(self):
        rig.catalogDir().mkdir(parents=True)
        (rig.catalogDir() / "ativas.json").write_text("{não é json")
        conn = rig.startConnector(ready=False)
        box = conn.nextBox(timeout=60)
        self.assertBoxText(box.text, "A lista local de fontes está danificada.")
        box.ok()
        self.assertEqual(conn.wait(30), 0)
        self.assertFalse(rig.connectorPresent())
        self.assertEqual((rig.catalogDir() / "ativas.json").read_text(), "{não é json")


class DispatchTest(rig.RigTestCase):
    """Only the exact command lines name a role; everything else installs."""

    INSTALL_QUESTION = "Instalar o conector para o seu usuário do Windows?"

    def setUp(self):
        super().setUp()
        shutil.rmtree(rig.appDir(), ignore_errors=True)

    def testOtherCommandLinesInstall(self):
        for args in [(), ("--serve", "x"), ("--SERVE",), ("--uninstall", "x"),
                     ("--verificar-fonte", "a"), ("--verificar-fonte", "a", "b", "c"), ("-h",)]:
            with self.subTest(args=args):
                proc = rig.start(rig.connectorExe, *args, name="dispatch")
                box = proc.nextBox(timeout=60)
                self.assertTrue(str(box.text).startswith(self.INSTALL_QUESTION), box.text)
                box.no()
                self.assertEqual(proc.wait(30), 0)
                self.assertFalse(rig.appDir().exists())

    def testProbeAnswersThroughExitCodeOnly(self):
        cases = [(("", "Nenhuma Família Assim 7f3a"), 2),
                 (("DejaVu Sans", ""), 0),     # a face name the host's fonts give
                 (("", "dejavu sans"), 0),     # letter case does not matter
                 (("", "DejaVu Sans "), 2)]    # a blank does
        for args, code in cases:
            with self.subTest(args=args):
                proc = rig.start(rig.connectorExe, "--verificar-fonte", *args, name="probe")
                self.assertEqual(proc.wait(30), code)
                self.assertEqual(proc.boxTexts(), [])


if __name__ == "__main__":
    import unittest
    unittest.main()

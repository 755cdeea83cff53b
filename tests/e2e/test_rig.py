"""Tests of the e2e rig itself, with small Windows tools instead of the
connector: finding and answering message boxes, reading their texts back
from Wine's trace, the stop event round trip, the HTTP helper's headers and
the clean-up that every story relies on."""

import http.server
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import rig

# Portuguese with accents, the bullet of the caption and a line feed: what
# the connector's own sentences contain.
sentence = "Instalação concluída • ação\nVolte à aba e clique em Conectar."


class DecodeTest(unittest.TestCase):
    def testWineEscapes(self):
        cases = [
            (r"plain", "plain"),
            (r"a\nb\rc\td", "a\nb\rc\td"),
            (r"say \"hi\" \\ back", 'say "hi" \\ back'),
            (r"Instala\00e7\00e3o \2022 x", "Instalação • x"),
            (r"\00C7A", "ÇA"),                    # upper-case hex digits
            (r"\d83d\de00!", "\U0001F600!"),      # surrogate pair joins
            (r"\d83dx", "\ufffdx"),               # lone surrogate
            (r"\x41\xe7", "Aç"),                  # narrow-string form
            (r"\0001", "\x01"),                   # control character
            (r"\\2022", "\\2022"),                # escaped backslash, not a unit
            (r"end\\", "end\\"),
        ]
        for escaped, text in cases:
            with self.subTest(escaped=escaped):
                self.assertEqual(rig.decodeWineString(escaped), text)

    def testBoxTextsFromTrace(self):
        trace = ("0024:fixme:something:else L\"not a box\"\n"
                 "0024:trace:msgbox:MSGBOX_OnInit L\"um \\2022 dois\"\n"
                 "0110:trace:msgbox:MSGBOX_OnInit L\"cortad\\00e1\"...\n")
        texts = rig.boxTexts(trace)
        self.assertEqual(texts, ["um • dois", "cortadá"])
        self.assertEqual([t.truncated for t in texts], [False, True])


class MessageBoxTest(rig.RigTestCase):
    def testReplies(self):
        for reply, code in [("yes", rig.IDYES), ("no", rig.IDNO)]:
            with self.subTest(reply=reply):
                demo = rig.start(rig.tool("msgbox_demo"), sentence)
                box = demo.nextBox()
                self.assertEqual(box.text, sentence)
                self.assertFalse(box.text.truncated)
                box.answer(reply)
                self.assertEqual(demo.wait(30), code)
                self.assertEqual(demo.boxTexts(), [sentence])

    def testSuccessiveBoxesOfOneProcess(self):
        texts = ["Primeira caixa: conexão", "Segunda caixa • fim"]
        demo = rig.start(rig.tool("msgbox_demo"), "--ok", *texts)
        first = demo.nextBox()
        self.assertEqual(first.text, texts[0])
        first.ok()
        second = demo.nextBox()
        self.assertNotEqual(second.window, first.window)
        self.assertEqual(second.text, texts[1])
        second.ok()
        self.assertEqual(demo.wait(30), rig.IDOK)

    def testBoxOfAChildProcess(self):
        # As when installation starts the connector: the box belongs to a
        # process the rig did not start; its trace lands in the parent's
        # stderr, which the child inherits.
        parent = rig.start("cmd", "/c", rig.windowsPath(rig.tool("msgbox_demo")), sentence,
                           name="cmd")
        window = rig.waitBox()
        self.assertNotIn(window, rig.visibleBoxes(parent.pid))
        rig.answerBox(window, "no")
        self.assertEqual(parent.wait(30), rig.IDNO)
        self.assertEqual(parent.boxTexts(), [sentence])

    def testLongTextIsMarkedAsCutShort(self):
        text = "Você " * 80
        demo = rig.start(rig.tool("msgbox_demo"), "--ok", text)
        box = demo.nextBox()
        box.ok()
        self.assertEqual(demo.wait(30), rig.IDOK)
        self.assertTrue(box.text.truncated)
        self.assertBoxText(box.text, text)

    def testNextBoxFailsWhenTheProcessEndsWithoutOne(self):
        demo = rig.start(rig.tool("msgbox_demo"))  # no text: exits 64 at once
        with self.assertRaises(rig.RigError):
            demo.nextBox(timeout=30)
        self.assertEqual(demo.returncode, 64)

    def testWaitIsBounded(self):
        demo = rig.start(rig.tool("msgbox_demo"), "ninguém responde")
        demo.nextBox()
        began = time.monotonic()
        with self.assertRaises(rig.RigTimeout):
            demo.wait(1)
        self.assertLess(time.monotonic() - began, 10)
        self.assertTrue(demo.running())


class CleanupTest(rig.RigTestCase):
    def testCleanupEndsEveryWindowsProgram(self):
        demo = rig.start(rig.tool("msgbox_demo"), "aberta")
        demo.nextBox()
        holder = rig.start(rig.tool("stop_event_holder"), "60")
        rig.waitPresence(True)
        rig.cleanup()
        self.assertFalse(demo.running())
        self.assertFalse(holder.running())
        self.assertEqual(rig.leftoverProcesses(), [])
        self.assertEqual(rig.visibleBoxes(), [])
        self.assertFalse(rig.connectorPresent())

    def testCleanupEndsProgramsTheRigDidNotStart(self):
        # cmd's start leaves a child the rig does not track: only the
        # wineserver can end it.
        parent = rig.start("cmd", "/c", "start", "", rig.windowsPath(rig.tool("msgbox_demo")),
                           "filha", name="cmd")
        rig.waitBox(timeout=30)
        parent.wait(30)
        self.assertTrue(rig.leftoverProcesses())
        rig.cleanup()
        self.assertEqual(rig.leftoverProcesses(), [])
        self.assertEqual(rig.visibleBoxes(), [])

    def testASecondRunOnThePrefixWaitsAndEndsNothingOfThisOne(self):
        # Another story run on this prefix (here a bare RigTestCase set up
        # in a second Python process) would begin with its clean-up, which
        # ends every program of the prefix: this run's too.
        holder = rig.start(rig.tool("stop_event_holder"), "60")
        rig.waitPresence(True)
        second = subprocess.Popen(
            [sys.executable, "-c", "import rig; rig.RigTestCase().setUp(); print('set up')"],
            cwd=os.path.dirname(os.path.abspath(__file__)), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            # Long enough for a second run to start and clean up, were it
            # not held back.
            with self.assertRaises(subprocess.TimeoutExpired):
                second.wait(8)
            self.assertTrue(holder.running())
            self.assertTrue(rig.connectorPresent())
        finally:
            os.killpg(second.pid, signal.SIGKILL)
            output = second.communicate(timeout=10)[0].decode(errors="replace")
        self.assertNotIn("set up", output)
        self.assertEqual(rig.stopConnector(holder), 0)

    def testShutdownLeavesNothingOfWine(self):
        self.assertEqual(rig.runTool("connector_present"), 1)
        self.assertTrue(rig.prefixProcesses())  # the kept wineserver and services
        rig.shutdownWine()
        self.assertEqual(rig.prefixProcesses(), [])


class StopEventTest(rig.RigTestCase):
    def testStopThroughTheEventEndsTheHolder(self):
        self.assertFalse(rig.connectorPresent())
        holder = rig.start(rig.tool("stop_event_holder"), "60")
        rig.waitPresence(True)
        self.assertEqual(rig.stopConnector(holder), 0)
        self.assertFalse(rig.connectorPresent())

    def testStopWithoutProcessWaitsForPresenceToEnd(self):
        holder = rig.start(rig.tool("stop_event_holder"), "60")
        rig.waitPresence(True)
        self.assertIsNone(rig.stopConnector())
        self.assertEqual(holder.wait(30), 0)

    def testStopWithNothingRunning(self):
        self.assertEqual(rig.runTool("stop_connector"), 0)
        self.assertFalse(rig.connectorPresent())


class RegistryTest(rig.RigTestCase):
    key = r"HKCU\Software\VelunaraRigTeste"

    def testValuesReadBackExactly(self):
        self.addCleanup(rig.wine, "reg", "delete", self.key, "/f")
        path = r'"C:\users\root\Pasta com espaço • \"aspas\"\Velunaria-Conector.exe" --serve'
        expand = "%LocalAppData%\\Velunaria\\Conector\\" + "ç" * 60
        values = [  # (name, type, data as reg add takes it, data as read back)
            ("Caminho", "REG_SZ", path, path),
            ("", "REG_SZ", "padrão", "padrão"),
            ("Numero", "REG_DWORD", "42", 42),
            ("Expandir", "REG_EXPAND_SZ", expand, expand),
        ]
        for name, kind, given, _ in values:
            which = ["/ve"] if name == "" else ["/v", name]
            added = rig.wine("reg", "add", self.key, *which, "/t", kind, "/d", given, "/f")
            self.assertEqual(added.returncode, 0, added.stderr)
        self.assertEqual(rig.regValues(self.key), {name: read for name, _, _, read in values})
        self.assertEqual(rig.regQuery(self.key, "caminho"), path)
        self.assertIsNone(rig.regQuery(self.key, "Outro"))
        self.assertEqual(rig.regQuery(self.key), rig.regValues(self.key))
        rig.wine("reg", "delete", self.key, "/f")
        self.assertIsNone(rig.regValues(self.key))
        self.assertIsNone(rig.regQuery(self.key, "Caminho"))
        self.assertIsNone(rig.regQuery(self.key))


class _Recorder(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        _Recorder.seen.append((self.command, self.path, list(self.headers.items()), body))
        self.send_response(201)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(b'{"ok": true}')

    do_GET = do_POST

    def log_message(self, *args):
        pass


class HttpHelperTest(unittest.TestCase):
    """request() must send exactly the headers the connector's gate looks at."""

    def setUp(self):
        _Recorder.seen = []
        self.server = http.server.HTTPServer(("127.0.0.1", 0), _Recorder)
        self.port = self.server.server_address[1]
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 10)
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)

    def testHeaders(self):
        cases = [
            # (keyword arguments, headers expected in order)
            ({}, [("Host", "127.0.0.1:47736"), ("Origin", "https://velunara.com.br"),
                  ("X-Letravento", "1")]),
            ({"token": "ab" * 32, "origin": rig.ORIGINS[1]},
             [("Host", "127.0.0.1:47736"), ("Origin", "https://www.velunara.com.br"),
              ("X-Letravento", "1"), ("Authorization", "Bearer " + "ab" * 32)]),
            ({"host": None, "origin": None, "marker": None}, []),
            ({"marker": "true", "headers": {"X-Extra": "v"}},
             [("Host", "127.0.0.1:47736"), ("Origin", "https://velunara.com.br"),
              ("X-Letravento", "true"), ("X-Extra", "v")]),
        ]
        for kwargs, expected in cases:
            with self.subTest(kwargs=kwargs):
                _Recorder.seen = []
                resp = rig.request("GET", "/v1/fontes", port=self.port, **kwargs)
                self.assertEqual(resp.status, 201)
                self.assertEqual(resp.json(), {"ok": True})
                self.assertEqual(_Recorder.seen[0][2], expected)

    def testBodies(self):
        with open(__file__, "rb") as f:
            data = f.read()
            f.seek(0)
            cases = [(b"\x00\x01bytes", b"\x00\x01bytes"), ("ação", "ação".encode()), (f, data)]
            for body, sent in cases:
                with self.subTest(body=type(body).__name__):
                    _Recorder.seen = []
                    rig.request("POST", "/v1/fontes?nome=a.ttf", body, port=self.port)
                    method, path, headers, received = _Recorder.seen[0]
                    self.assertEqual((method, path, received), ("POST", "/v1/fontes?nome=a.ttf", sent))
                    self.assertIn(("Content-Length", str(len(sent))), headers)

    def testWaitPortOpenIsBounded(self):
        self.assertTrue(rig.portOpen(self.port))
        rig.waitPortOpen(5, port=self.port)
        with self.assertRaises(rig.RigTimeout):
            rig.waitPortClosed(0.3, port=self.port)



class PortGuard(unittest.TestCase):
    """A story never starts against a port that something else holds: the
    rig fails, naming the holder, instead of letting every connector of the
    module show the other-instance box."""

    def testHeldPortFailsNamingTheHolder(self):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            holder.bind((rig.HOST, rig.PORT))
        except OSError:
            self.skipTest("the connector's port is in use on this machine")
        holder.listen()
        try:
            started = time.monotonic()
            with self.assertRaises(rig.RigError) as caught:
                rig.ensurePortFree(wait=30)
            # No connector of the prefix was ending: no long wait.
            self.assertLess(time.monotonic() - started, 15)
            message = str(caught.exception)
            self.assertIn("ss -ltnp", message)
            self.assertIn(f"pid={os.getpid()}", message)
        finally:
            holder.close()
        rig.ensurePortFree(wait=5)


if __name__ == "__main__":
    unittest.main()

"""The demo page in Debian's Chromium, served as https://velunara.com.br,
against the real connector under Wine: a user connects, answers the Windows
box, activates a font, sees it listed and removes it; and the page's
explanations on a first visit (connector not running, the browser's own
question open), when the browser's permission is refused, when the
connector is not running and when it no longer knows the browser.

The stories are written once, in BrowserStories, for every engine; this
module runs them in Chromium, test_browser_firefox in Firefox ESR. The
browser is driven by tests/browser/driver.mjs (playwright-core for Chromium,
puppeteer-core over WebDriver BiDi for Firefox, installed by
scripts/bootstrap). The page is served by an HTTPS server in this process on
127.0.0.1:443 with a certificate made for the run. Screenshots of every
state are kept in <build>/e2e-artifacts/browser/<engine>/, and axe-core
checks the page in each of them.
"""

import http.server
import json
import os
import queue
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import rig

HOST_PYTHON = "/usr/bin/python3"
MAKE_FONT = rig.sourceDir / "tests" / "support" / "make_font.py"
WEB_ROOT = rig.sourceDir / "web"
DRIVER = rig.sourceDir / "tests" / "browser" / "driver.mjs"
PAGE = "https://velunara.com.br/demo/"
ARTIFACTS = rig.buildDir / "e2e-artifacts" / "browser"
PERMISSION_QUERY = "navigator.permissions.query({name: 'loopback-network'}).then(s => s.state)"

# The sentence of a connector that answers for another Windows account.
OTHER_USER_SENTENCE = (
    "O conector em execução neste computador pertence a outra conta do Windows ou a um "
    "programa do sistema. Para usar o seu, essa conta precisa sair do Windows; depois "
    "execute o Velunaria-Conector.exe novamente.")
# The module's store, as the demo page uses it (the same module instance).
STORE_FONTS = "import('/conector.js').then(m => m.getSnapshot().fonts?.map(f => f.id) ?? null)"
# The page's requests for the list, as the browser's resource timing saw them.
LIST_REQUESTS = ("performance.getEntriesByType('resource')"
                 ".filter(e => e.name === 'http://127.0.0.1:47736/v1/fontes').length")

PAIRING_QUESTION = (
    "Permitir que este navegador ative e desative fontes na sua sessão do Windows?\n\n"
    "Site: https://velunara.com.br\n\n"
    "Autorize somente se você clicou em Conectar ao Windows na sua aba do Letravento.")


# ---------------------------------------------------------------- the page's server


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=str(WEB_ROOT), **kwargs)

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, format, *args):
        with open(self.server.logPath, "a", encoding="utf-8") as log:
            log.write("%s %s\n" % (self.log_date_time_string(), format % args))


class PageServer:
    """web/ over https on 127.0.0.1:443, with a self-signed certificate for
    velunara.com.br and www.velunara.com.br made by openssl for this run."""

    def __init__(self, work):
        cert, key = work / "cert.pem", work / "key.pem"
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
             "-keyout", str(key), "-out", str(cert), "-subj", "/CN=velunara.com.br",
             "-addext", "subjectAltName=DNS:velunara.com.br,DNS:www.velunara.com.br"],
            check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        try:
            self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 443), _QuietHandler)
        except OSError as error:
            raise rig.RigError(f"the page's server cannot listen on 127.0.0.1:443: {error}") from None
        self.httpd.daemon_threads = True
        self.httpd.logPath = rig.logDir() / "https-server.log"
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, name="https", daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)


class _OtherUserHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _cors(self, origin):
        self.send_header("Access-Control-Allow-Origin", origin)
        self.send_header("Vary", "Origin")
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")

    def _answer(self):
        origin = self.headers.get("Origin", "")
        self.server.seen.append((self.command, self.path))
        if self.headers.get("Host") != rig.HOST_HEADER or origin not in rig.ORIGINS:
            body = "Origem não autorizada.".encode()
            self.send_response(403)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if self.command == "OPTIONS":
            self.send_response(204)
            self._cors(origin)
            self.send_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS")
            self.send_header("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Letravento")
            self.send_header("Access-Control-Allow-Private-Network", "true")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        body = (json.dumps({"error": OTHER_USER_SENTENCE}, ensure_ascii=False) + "\n").encode()
        self.send_response(421)
        self._cors(origin)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_DELETE = do_OPTIONS = _answer

    def log_message(self, format, *args):
        pass


class OtherUsersConnector:
    """Stands in, on the connector's address, for a connector of another Windows
    user. Under Wine every client of the real connector is its own user's, so
    it never refuses one; this server answers as such a connector does: a
    preflight gets 204 with the CORS headers, every other request 421 with the
    headers of admitted answers and the connector's sentence. (The real one
    also closes the connection after the 421; this one leaves closing to the
    browser, so that no closed connection holds the port for the next story.)"""

    def __init__(self):
        self.httpd = http.server.ThreadingHTTPServer((rig.HOST, rig.PORT), _OtherUserHandler)
        self.httpd.daemon_threads = True
        self.httpd.seen = []
        self.thread = threading.Thread(target=self.httpd.serve_forever, name="other-user", daemon=True)
        self.thread.start()

    @property
    def seen(self):
        return list(self.httpd.seen)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)


# ---------------------------------------------------------------- the browser


class BrowserError(AssertionError):
    """A command of the driver failed (a wait ran out, a selector missing)."""


class Browser:
    """A browser through tests/browser/driver.mjs: one command at a time, each
    answered within its own time limit."""

    def __init__(self, engine, display=None):
        self.engine = engine
        self.artifacts = ARTIFACTS / engine
        self.logPath = rig.logDir() / f"browser-{engine}.stderr"
        self._log = open(self.logPath, "ab")
        env = dict(os.environ, **({"DISPLAY": display} if display else {}))
        # Playwright passes on Chromium's own messages (its GPU process among
        # them) to the log.
        env.setdefault("DEBUG", "pw:browser")
        self.proc = subprocess.Popen(
            ["node", str(DRIVER), engine], cwd=DRIVER.parent, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=self._log, start_new_session=True, env=env)
        self._replies = queue.Queue()
        self._next = 0
        threading.Thread(target=self._read, name="browser-replies", daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self._replies.put(json.loads(line))
            except ValueError:
                pass
        self._replies.put(None)

    def call(self, op, limit=40, **args):
        if op == "click":
            # A click that gives up takes 30 s, then tells what it met,
            # which may take as long again, and with DRIVER_PROBE up to a
            # minute more (see the driver's click).
            limit = max(limit, 120)
        self._next += 1
        ident = self._next
        self.proc.stdin.write((json.dumps({"id": ident, "op": op, **args}) + "\n").encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + limit
        while True:
            try:
                reply = self._replies.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                raise rig.RigTimeout(f"the browser did not answer {op} within {limit} s") from None
            if reply is None:
                raise rig.RigError(f"the browser driver ended (exit code {self.proc.poll()}) during {op}")
            if reply.get("id") == ident:
                break
        if not reply["ok"]:
            raise BrowserError(f"{op} {args}: {reply['error']}")
        return reply["value"]

    # The driver's own waits are given slightly less time than the reply.
    def waitFor(self, selector, state="visible", timeout=30, text=None, nth=0, tab=0):
        self.call("waitFor", limit=timeout + 10, selector=selector, state=state, timeout=timeout * 1000,
                  text=text, nth=nth, tab=tab)

    def text(self, selector, tab=0):
        return self.call("text", selector=selector, tab=tab)

    def eval(self, expression, tab=0):
        return self.call("eval", expression=expression, tab=tab)

    def screenshot(self, name, tab=0):
        self.artifacts.mkdir(parents=True, exist_ok=True)
        path = self.artifacts / f"{name}.png"
        self.call("screenshot", path=str(path), tab=tab)
        return path

    def close(self):
        """Closes the browser and ends the driver, whatever state it is in."""
        if self.proc.poll() is None:
            try:
                self.call("close", limit=20)
            except (rig.RigError, BrowserError, OSError):
                pass
        for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
            if self.proc.poll() is not None:
                break
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.proc.wait(wait)
            except subprocess.TimeoutExpired:
                pass
        # Chromium's own processes are in the driver's process group.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        for stream in (self.proc.stdin, self.proc.stdout, self._log):
            try:
                stream.close()
            except OSError:
                pass


class OwnDisplay:
    """An Xvfb of its own for a headed browser, so that the browser's windows
    never cover the connector's boxes nor take the keyboard from them on the
    display where Wine shows them."""

    def __init__(self, timeout=20):
        self.proc, self.display = rig.startXvfb("1280x1000x24", timeout)

    def close(self):
        rig.stopXvfb(self.proc)


# ---------------------------------------------------------------- the connector's port

_TCP_STATES = {"01": "ESTABLISHED", "06": "TIME_WAIT", "0A": "LISTEN"}


def socketsOnPort(port=rig.PORT):
    """States of the TCP sockets of this machine whose local port is `port`,
    whatever their address: a client's connection too, when the system gave
    it that port as its own, and the TIME_WAIT that outlives a closed one."""
    states = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port:
                states.append(_TCP_STATES.get(fields[3], fields[3]))
    return states


def waitPortFree(timeout=90):
    deadline = time.monotonic() + timeout
    while states := socketsOnPort():
        if time.monotonic() >= deadline:
            raise rig.RigTimeout(f"port {rig.PORT} still used after {timeout} s: {states}")
        time.sleep(0.5)


def startConnector(timeout=90):
    """rig.startConnector once no socket uses the connector's port any more.
    Under Wine the connector's exclusive bind fails, with its "another
    instance" box, while any socket holds 127.0.0.1:47736, even one left in
    TIME_WAIT by a stopped connector or by a client that got 47736 as its
    ephemeral port; such a socket goes away within a minute."""
    waitPortFree(timeout)
    return rig.startConnector()


# ---------------------------------------------------------------- the stories


class BrowserStories:
    """The stories, for the engine named by the class they are mixed into
    (with rig.RigTestCase)."""

    engine = None
    # Whether the first visit needs a headed browser to keep the browser's
    # own question open.
    headed = False
    # The permission's name in the site's settings, as each engine words it
    # in pt-BR, and a name it must not give (Firefox's "Dispositivos da rede
    # local" is its other permission, for the local network).
    settingWords = {"chromium": ("Acesso à rede local", None),
                    "firefox": ("Acessar este dispositivo", "Dispositivos da rede local")}
    permissionTitle = {"chromium": "Permita o acesso à rede local",
                       "firefox": "Permita o acesso a este dispositivo"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Only this run's screenshots are kept.
        shutil.rmtree(ARTIFACTS / cls.engine, ignore_errors=True)

    def setUp(self):
        super().setUp()
        shutil.rmtree(rig.appDir(), ignore_errors=True)
        self.work = Path(tempfile.mkdtemp(dir=rig.buildDir, prefix="e2e-browser-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        server = PageServer(self.work)
        self.addCleanup(server.close)
        self.browser = Browser(self.engine)
        self.addCleanup(self.browser.close)

    def run(self, result=None):
        # The page's console and the browser's failures, when a test failed.
        before = len(result.failures) + len(result.errors) if result is not None else 0
        try:
            return super().run(result)
        finally:
            # Everything ended: the stories after this one find the
            # connector's port free.
            try:
                waitPortFree()
            except rig.RigTimeout as timeout:
                print(f"\n--- {timeout}")
            if result is not None and len(result.failures) + len(result.errors) > before:
                path = getattr(getattr(self, "browser", None), "logPath", None)
                if path and path.exists():
                    print(f"\n--- browser {path}:\n{path.read_text(errors='replace')[-4000:]}")

    def stopConnector(self, conn):
        # The browser first: connections that the connector closes itself
        # linger on its port for a minute.
        self.browser.close()
        self.assertEqual(conn.stop(), 0)

    def makeFont(self, family, cff=False):
        path = self.work / (family.replace(" ", "-") + (".otf" if cff else ".ttf"))
        subprocess.run([HOST_PYTHON, str(MAKE_FONT), str(path), "--family", family]
                       + (["--cff"] if cff else []), check=True, timeout=120)
        return path

    def openPage(self, permission="granted", headed=False, prefs=None):
        """A new browser context on the page. permission: 'granted' (the
        user's Allow), 'denied' (Block) or 'prompt' (never asked)."""
        version = self.browser.call("open", limit=90, permission=permission, headed=headed,
                                    prefs=prefs or {})
        self.assertTrue(version, "no browser version")
        self.version = version
        self.assertEqual(self.browser.call("goto", url=PAGE), 200)
        self.browser.waitFor("#conectar")
        # The page has asked what it asks on load.
        self.browser.waitFor('html[data-inicio="pronto"]', state="attached")
        # The driver gave the permission under the name this engine knows:
        # an unknown name is taken silently and leaves the question open.
        # (Headless Chromium refuses at the first request, not before: had
        # the page sent one on load, the state would read 'denied' now.)
        expected = "prompt" if permission == "denied" and self.engine == "chromium" else permission
        self.assertEqual(self.browser.eval(PERMISSION_QUERY), expected)

    def useHeadedBrowser(self):
        """A new browser; for Chromium, headed on a display of its own."""
        self.browser.close()
        display = None
        if self.headed:
            own = OwnDisplay()
            self.addCleanup(own.close)
            display = own.display
        self.browser = Browser(self.engine, display)
        self.addCleanup(self.browser.close)

    def snapshot(self, name, tab=0):
        """A screenshot of the state, and axe-core's check of the page in it."""
        path = self.browser.screenshot(name, tab=tab)
        violations = self.browser.call("axe", limit=60, tab=tab)
        self.assertEqual(violations, [], f"accessibility faults in {path}")

    def connectThroughBox(self, conn):
        self.browser.call("click", selector="#conectar")
        box = conn.nextBox(timeout=60)
        self.assertBoxText(box.text, PAIRING_QUESTION)
        self.browser.waitFor('#estado[data-estado="conectando"]')
        return box

    def fontRow(self, ident):
        return f'#fontes tbody tr[data-id="{ident}"]'

    def assertPermissionSteps(self):
        title, text, steps = (self.browser.text(s) for s in ("#aviso-titulo", "#aviso-texto", "#aviso-passos"))
        self.assertEqual(title, self.permissionTitle[self.engine])
        shown, never = self.settingWords[self.engine]
        self.assertIn(shown, steps)
        if never:
            self.assertNotIn(never, steps + title + text)
        if self.engine == "firefox":
            self.assertIn("Aplicativos e serviços do dispositivo", steps)
            self.assertIn("velunara.com.br quer acessar outros aplicativos e serviços neste dispositivo.", steps)
        return text

    def testConnectActivateListRemoveAndTheStatesOnTheWay(self):
        conn = startConnector()
        self.openPage()
        # A second tab of the same browser, to follow what the first does.
        self.assertEqual(self.browser.call("newTab", url=PAGE), 1)
        self.browser.waitFor("#conectar", tab=1)
        self.snapshot("01-inicio")

        # Another pairing box is open: the page asks to answer it first.
        # (Answered Yes: under load Wine may hand a repeated key of this box
        # to the next one, which is to be answered Yes too.)
        other = conn.requestInBackground("POST", "/v1/conectar")
        otherBox = conn.nextBox(timeout=60)
        self.browser.call("click", selector="#conectar")
        self.browser.waitFor('#aviso[data-tipo="pedido-aberto"]')
        self.assertIn("Já existe um pedido de conexão aberto no Windows.", self.browser.text("#aviso-texto"))
        self.snapshot("02-pedido-ja-aberto")
        otherBox.yes()
        self.assertEqual(other.result(60).status, 200)

        box = self.connectThroughBox(conn)
        self.assertEqual(self.browser.text("#estado"),
                         "Responda Sim à pergunta que apareceu no Windows para conectar este navegador…")
        self.snapshot("03-pergunta-no-windows")
        box.yes()
        self.browser.waitFor('#estado[data-estado="conectado"]')
        self.assertEqual(self.browser.text("#estado"), "Conectado ao Windows.")
        # The keyboard's place is kept on the button that was pressed.
        self.assertEqual(self.browser.call("focused"), "button#conectar")
        token = self.browser.eval("localStorage.getItem('velunara.conector.token')")
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        self.browser.waitFor("#lista-vazia", text="Nenhuma fonte ativada.")
        # The other tab learnt of the pairing without a reload.
        self.browser.waitFor('#estado[data-estado="conectado"]', tab=1)
        self.browser.waitFor("#lista-vazia", text="Nenhuma fonte ativada.", tab=1)
        # The answers' CORS headers are there, but not for the page's scripts.
        seen = self.browser.eval(
            "fetch('http://127.0.0.1:47736/v1/fontes', {headers: {'X-Letravento': '1', "
            "Authorization: 'Bearer ' + localStorage.getItem('velunara.conector.token')}})"
            ".then(r => [r.status, r.headers.get('Access-Control-Allow-Origin'),"
            " r.headers.get('Vary'), r.headers.get('X-Content-Type-Options')])")
        self.assertEqual(seen, [200, None, None, None])

        # The other tab's store knows the (empty) list; it follows from here
        # on without asking the connector.
        self.assertEqual(self.browser.eval(STORE_FONTS, tab=1), [])
        listedByTab1 = self.browser.eval(LIST_REQUESTS, tab=1)

        family = f"Velunara Navegador {os.urandom(4).hex()}"
        fontFile = self.makeFont(family)
        notFont = self.work / "leia-me.ttf"
        notFont.write_bytes(b"isto nao e uma fonte\n" * 100)
        self.browser.call("setFiles", selector="#arquivos", files=[str(fontFile), str(notFont)])
        # Sent whole, the font waits for activation and the visibility check,
        # which takes a moment under Wine: the bar is full meanwhile.
        self.browser.waitFor('#envios li[data-progresso="100"]', state="attached")
        self.snapshot("04-enviando")
        sent = self.browser.eval("[...document.querySelectorAll('#envios li')].map(li => li.dataset.enviado)")
        self.assertEqual(sent[0], str(fontFile.stat().st_size))
        # Each row's progress bar has its own name, inside a polite live region.
        self.assertEqual(self.browser.eval(
            "[document.querySelector('#envios').getAttribute('aria-live'),"
            " ...[...document.querySelectorAll('#envios progress')].map(p => p.getAttribute('aria-label'))]"),
            ["polite", f"Envio de {fontFile.name}", "Envio de leia-me.ttf"])
        self.browser.waitFor('#envios li[data-situacao="ativada"]', timeout=60)
        self.browser.waitFor('#envios li[data-erro="not-a-font"]', timeout=60)
        self.assertEqual(self.browser.call("texts", selector="#envios .situacao")[1],
                         "Escolha uma fonte TTF ou OTF individual válida.")

        ident = self.browser.eval("document.querySelector('#envios li[data-situacao=\"ativada\"]').dataset.id")
        self.assertRegex(ident, r"^[0-9a-f]{64}$")
        row = self.fontRow(ident)
        self.browser.waitFor(row)
        self.assertEqual(self.browser.text(row + " .familia"), family + " Regular")
        self.assertEqual(self.browser.text(row + " .tipo"), "TTF")
        self.assertEqual(self.browser.text(row + " .ativa"), "Sim")
        self.assertEqual(self.browser.text(row + " .visivel"), "Sim")
        self.snapshot("05-fonte-ativa")
        # The other tab lists it too, without a reload, from its store: it
        # heard of the upload and did not ask the connector for the list.
        self.browser.waitFor(row, tab=1)
        self.assertEqual(self.browser.eval(STORE_FONTS, tab=1), [ident])
        self.assertEqual(self.browser.eval(LIST_REQUESTS, tab=1), listedByTab1)
        self.snapshot("05b-outra-aba-acompanha", tab=1)
        # What the page shows is what the connector did.
        self.assertTrue((rig.catalogDir() / f"{ident}.ttf").is_file())
        listed = conn.request("GET", "/v1/fontes", token=token).json()["fonts"]
        self.assertEqual([(f["id"], f["active"]) for f in listed], [(ident, True)])

        self.browser.call("click", selector=row + " .remover")
        self.browser.waitFor(row, state="detached")
        self.browser.waitFor("#lista-vazia", text="Nenhuma fonte ativada.")
        self.snapshot("06-fonte-removida")
        self.browser.waitFor(row, state="detached", tab=1)
        self.assertFalse((rig.catalogDir() / f"{ident}.ttf").exists())
        self.assertEqual(conn.request("GET", "/v1/fontes", token=token).json()["fonts"], [])

        # A font dropped on the page, as from the desktop.
        dropped = f"Velunara Arrastada {os.urandom(4).hex()}"
        self.browser.call("dropFiles", selector="#soltar", files=[str(self.makeFont(dropped, cff=True))])
        self.browser.waitFor('#envios li[data-situacao="ativada"]', nth=1, timeout=60)
        otf = self.browser.eval("document.querySelectorAll('#envios li[data-situacao=\"ativada\"]')[1].dataset.id")
        row = self.fontRow(otf)
        self.browser.waitFor(row)
        self.assertEqual([self.browser.text(row + f" .{cell}") for cell in ("familia", "tipo", "ativa", "visivel")],
                         [dropped + " Regular", "OTF", "Sim", "Sim"])
        self.snapshot("07-fonte-arrastada")
        self.assertTrue((rig.catalogDir() / f"{otf}.otf").is_file())

        # The connector stops: the page, opened again, says it is not running.
        self.assertEqual(conn.stop(), 0)
        self.browser.call("reload")
        self.browser.waitFor('#aviso[data-tipo="conector"]')
        self.assertEqual(self.browser.text("#aviso-titulo"), "O conector de fontes não está em execução")
        self.assertIn("Velunaria-Conector.exe", self.browser.text("#aviso-passos"))
        # Unconnected, the page lists nothing rather than an empty list.
        self.assertEqual(self.browser.text("#lista-vazia"),
                         "Conecte este navegador ao Windows para ver as fontes ativadas.")
        self.snapshot("08-conector-parado")

        # It comes back without the browser's key: the page notices by itself
        # (it asks now and then, without pairing) and offers to pair again.
        (rig.appDir() / "navegadores.json").unlink()
        conn = startConnector()
        self.browser.waitFor('#aviso[data-tipo="conectar-de-novo"]', timeout=30)
        self.assertEqual(conn.boxTexts(), [])
        self.assertIn("Conecte este navegador ao Windows.", self.browser.text("#aviso-texto"))
        self.assertIsNone(self.browser.eval("localStorage.getItem('velunara.conector.token')"))
        self.snapshot("09-conectar-de-novo")
        self.browser.call("click", selector="#aviso-acao")
        box = conn.nextBox(timeout=60)
        self.assertBoxText(box.text, PAIRING_QUESTION)
        box.no()
        self.browser.waitFor('#aviso[data-tipo="recusado"]')
        self.assertIn("Conexão recusada no Windows.", self.browser.text("#aviso-texto"))
        self.snapshot("10-conexao-recusada")
        self.stopConnector(conn)

    def testWithoutThePermissionTheRequestNeverReachesTheConnector(self):
        conn = startConnector()
        self.openPage(permission="denied")
        self.browser.call("click", selector="#conectar")
        self.browser.waitFor('#aviso[data-tipo="permissao"]')
        self.assertPermissionSteps()
        self.assertEqual(self.browser.eval(PERMISSION_QUERY), "denied")
        self.snapshot("11-sem-permissao")
        # Had the pairing request arrived, the connector would be asking now.
        time.sleep(3)
        self.assertEqual(conn.boxTexts(), [])
        self.assertEqual(rig.visibleBoxes(), [])
        # A second try, with the permission now known to be denied, is not
        # even sent; the page says the same.
        self.browser.call("click", selector="#aviso-acao")
        self.browser.waitFor('#aviso[data-tipo="permissao"]')
        self.assertIn("bloqueou", self.browser.text("#aviso-texto"))
        time.sleep(1)
        self.assertEqual(conn.boxTexts(), [])
        self.stopConnector(conn)

    def testFirstVisitConnectorNotRunningThenTheBrowsersOwnQuestion(self):
        # A new user: the browser never asked, and the connector does not
        # run yet. (Headless Chromium would refuse the question by itself:
        # Chromium runs headed here, on a display of its own. Headless
        # Firefox keeps its question open.)
        self.useHeadedBrowser()
        self.openPage(permission="prompt", headed=self.headed)
        self.browser.call("click", selector="#conectar")
        self.browser.waitFor('#aviso[data-tipo="conector"]')
        self.assertEqual(self.browser.text("#aviso-titulo"), "O conector de fontes não está em execução")
        self.assertIn("Velunaria-Conector.exe", self.browser.text("#aviso-passos"))
        # The browser asks only once the port answers: nothing was asked.
        self.assertEqual(self.browser.eval(PERMISSION_QUERY), "prompt")
        self.snapshot("12-primeira-visita-sem-conector")

        # The user runs the connector and opens the page again: loading it
        # asks nothing (a request now would make the browser ask).
        self.browser.close()
        conn = startConnector()
        self.useHeadedBrowser()
        self.openPage(permission="prompt", headed=self.headed)
        time.sleep(4)  # longer than the module waits before it takes a question as open
        self.assertEqual(self.browser.eval(PERMISSION_QUERY), "prompt")
        self.assertEqual(self.browser.eval('document.querySelector("#aviso").hidden'), True)
        self.assertEqual(self.browser.eval('document.querySelector("#estado").dataset.estado'), "inicio")
        self.assertEqual(conn.boxTexts(), [])
        self.snapshot("12b-pagina-aberta-sem-pergunta")

        # The user clicks: now the browser asks its own question, and the
        # request waits for the answer.
        self.browser.call("click", selector="#conectar")
        self.browser.waitFor('#aviso[data-tipo="pergunta-do-navegador"]')
        self.assertEqual(self.browser.text("#aviso-titulo"), "Responda à pergunta do navegador")
        question = self.browser.text("#aviso-texto")
        self.assertNotIn("Windows para conectar", self.browser.text("#estado"))
        if self.engine == "firefox":
            self.assertIn("“velunara.com.br quer acessar outros aplicativos e serviços neste dispositivo.”", question)
        self.assertIn("Permitir", question)
        self.snapshot("13-pergunta-do-navegador")
        self.assertEqual(conn.boxTexts(), [])
        if self.engine == "firefox":
            # Unanswered, Firefox's question runs out (shortened for the
            # story): the page explains the permission.
            self.browser.waitFor('#aviso[data-tipo="permissao"]', timeout=30)
            self.assertPermissionSteps()
            self.snapshot("14-pergunta-sem-resposta")
        # (Chromium's question waits as long as the page: it is left open.)
        self.assertEqual(conn.boxTexts(), [])

        # Allowed in the site's settings (given through the driver, as the
        # user's Permitir there), the page opened again reaches the
        # connector's box. (A new browser: after its question ran out,
        # Firefox went on refusing the tab's requests although the state
        # read granted.)
        self.browser.close()
        self.browser = Browser(self.engine)
        self.addCleanup(self.browser.close)
        self.openPage(permission="granted")
        box = self.connectThroughBox(conn)
        box.yes()
        self.browser.waitFor('#estado[data-estado="conectado"]')
        self.stopConnector(conn)

    def testTheConnectorOfAnotherWindowsUser(self):
        # Another user of this computer holds the connector's address: their
        # connector answers 421 to this browser, on every route.
        waitPortFree()
        other = OtherUsersConnector()
        self.addCleanup(other.close)
        self.openPage()
        # A token this user's own connector gave: it must outlive the 421.
        token = "ab" * 32
        self.browser.eval(f"localStorage.setItem('velunara.conector.token', '{token}')")
        self.browser.call("reload")
        self.browser.waitFor('#aviso[data-tipo="outro-usuario"]')
        self.assertEqual(self.browser.text("#aviso-titulo"), "O conector está em uso por outro usuário do Windows")
        # The connector's own sentence, word for word.
        self.assertEqual(self.browser.text("#aviso-texto"), OTHER_USER_SENTENCE)
        self.assertIn("saia da conta dela", self.browser.text("#aviso-passos"))
        self.assertIn("Velunaria-Conector.exe", self.browser.text("#aviso-passos"))
        self.snapshot("16-outro-usuario")
        self.assertEqual(self.browser.eval("localStorage.getItem('velunara.conector.token')"), token)
        # Without a token, pairing meets the same answer (and no box can open in
        # the other user's session).
        self.browser.eval("localStorage.removeItem('velunara.conector.token')")
        self.browser.call("reload")
        self.browser.waitFor('html[data-inicio="pronto"]', state="attached")
        self.browser.call("click", selector="#conectar")
        deadline = time.monotonic() + 30
        while ("POST", "/v1/conectar") not in other.seen:
            if time.monotonic() >= deadline:
                self.fail(f"no pairing request reached the address: {other.seen}")
            time.sleep(0.2)
        self.browser.waitFor('#aviso[data-tipo="outro-usuario"]')
        self.browser.waitFor('#estado[data-estado="erro"]')
        self.assertEqual({m for m, _ in other.seen}, {"OPTIONS", "GET", "POST"})
        # The browser first: the connections it closes leave the port free.
        self.browser.close()


class ChromiumTest(BrowserStories, rig.RigTestCase):
    engine = "chromium"
    headed = True


if __name__ == "__main__":
    import unittest
    unittest.main()

"""The connector's HTTP interface, its presence and stop, and port 47736."""

import concurrent.futures
import http.client
import json
import os
import socket
import subprocess
import time
from pathlib import Path

from .settings import HOST, HOST_HEADER, MARKER_HEADER, ORIGIN, PORT, RigError, RigTimeout, connectorExe
from .processes import WindowsProcess, runTool
from .prefix import holdLockFile, wineProcesses

# What `import rig` gives the stories.
__all__ = [
    "portOpen",
    "waitPortOpen",
    "waitPortClosed",
    "Response",
    "request",
    "requestInBackground",
    "connectorPresent",
    "waitPresence",
    "stopConnector",
    "Connector",
    "portHolder",
    "PORT_LOCK",
    "takePortLock",
    "ensurePortFree",
    "holdPortFromLinux",
    "startConnector",
]


def portOpen(port=PORT, timeout=1.0):
    """Whether something accepts connections on 127.0.0.1:port."""
    try:
        with socket.create_connection((HOST, port), timeout=timeout):
            return True
    except OSError:
        return False


def waitPortOpen(timeout=30, process=None, port=PORT):
    """Waits until 127.0.0.1:port accepts connections. With `process`, fails
    at once when that process ends first (and tells what it showed)."""
    deadline = time.monotonic() + timeout
    while not portOpen(port):
        if process is not None and not process.running():
            # Exit code 1 with nothing written is Wine's, not the program's
            # (a wineserver that ended or was ended under it): say what of
            # Wine ran in the prefix at that moment.
            ran = time.monotonic() - process.startedAt
            raise RigError(f"{process.name} ended (exit code {process.returncode}) after {ran:.1f} s, before "
                           f"{HOST}:{port} accepted; boxes: {process.boxTexts()!r}; "
                           f"Wine in the prefix now: {wineProcesses() or 'nothing'}")
        if time.monotonic() >= deadline:
            raise RigTimeout(f"{HOST}:{port} did not accept within {timeout} s")
        time.sleep(0.1)


def waitPortClosed(timeout=30, port=PORT):
    deadline = time.monotonic() + timeout
    while portOpen(port):
        if time.monotonic() >= deadline:
            raise RigTimeout(f"{HOST}:{port} still accepting after {timeout} s")
        time.sleep(0.1)


class Response:
    """An HTTP answer read whole: status, reason, headers (case-insensitive
    lookups: headers["Content-Type"]) and body bytes."""

    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body

    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<Response {self.status} {self.body[:200]!r}>"


def request(method, path, body=None, *, token=None, origin=ORIGIN, marker="1",
            host=HOST_HEADER, headers=(), timeout=60, port=PORT, midway=None):
    """Sends one request to the connector on a new connection, with the
    headers a page of an allowed origin sends: Host "127.0.0.1:47736", Origin,
    "X-Letravento: 1" and, with `token`, "Authorization: Bearer <token>".
    Passing None for host, origin or marker leaves that header out; `headers`
    (pairs or a dict) adds more, in order. `body` is bytes, str (UTF-8) or a
    binary file, whose Content-Length comes from its size. With `midway`, a
    function, the body (bytes) is sent but its last byte, then midway() is
    called, then the last byte is sent: the connector is in the middle of
    the body meanwhile. Returns a Response; a connection error or the
    time-out raises OSError."""
    extra = list(headers.items()) if isinstance(headers, dict) else list(headers)
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        named = {k.lower() for k, _ in extra}
        if host is not None:
            conn.putheader("Host", host)
        if origin is not None:
            conn.putheader("Origin", origin)
        if marker is not None:
            conn.putheader(MARKER_HEADER, marker)
        if token is not None:
            conn.putheader("Authorization", f"Bearer {token}")
        if isinstance(body, str):
            body = body.encode("utf-8")
        if body is not None and "content-length" not in named and "transfer-encoding" not in named:
            length = len(body) if isinstance(body, (bytes, bytearray)) else os.fstat(body.fileno()).st_size
            conn.putheader("Content-Length", str(length))
        for name, value in extra:
            conn.putheader(name, value)
        conn.endheaders()
        if midway is not None:
            conn.send(body[:-1])
            midway()
            conn.send(body[-1:])
        elif body is not None:
            conn.send(body)
        resp = conn.getresponse()
        return Response(resp.status, resp.reason, resp.headers, resp.read())
    finally:
        conn.close()


_background = concurrent.futures.ThreadPoolExecutor(max_workers=8, thread_name_prefix="rig-http")


def requestInBackground(*args, **kwargs):
    """request() on a worker thread; returns a concurrent.futures.Future whose
    result(timeout) is the Response. For requests that wait on a message
    box, such as pairing, which the test answers meanwhile."""
    return _background.submit(request, *args, **kwargs)


def connectorPresent():
    """The presence test, made by connector_present.exe: whether a serving
    connector of the prefix's session still holds its stop event."""
    code = runTool("connector_present")
    if code not in (0, 1):
        raise RigError(f"connector_present.exe failed with exit code {code}")
    return code == 0


def waitPresence(present, timeout=30):
    """Waits until the presence test gives `present` (True or False)."""
    deadline = time.monotonic() + timeout
    while connectorPresent() != present:
        if time.monotonic() >= deadline:
            state = "present" if not present else "absent"
            raise RigTimeout(f"connector still {state} after {timeout} s")
        time.sleep(0.1)


def stopConnector(process=None, timeout=30):
    """Stops the connector in order: stop_connector.exe signals the stop
    event; then waits (bounded) for `process` to end and returns its exit
    code, or without a process (a connector the rig did not start, such as
    the one installation starts) waits until the presence test says none is
    left and returns None."""
    code = runTool("stop_connector")
    if code != 0:
        raise RigError(f"stop_connector.exe failed with exit code {code}")
    if process is not None:
        return process.wait(timeout)
    waitPresence(False, timeout)
    return None


class Connector(WindowsProcess):
    """The real connector started by the rig with `--serve` (or other
    arguments); request() goes to its HTTP interface, stop() ends it in
    order."""

    def waitReady(self, timeout=30):
        waitPortOpen(timeout, process=self)
        return self

    def request(self, method, path, body=None, **kwargs):
        return request(method, path, body, **kwargs)

    def requestInBackground(self, method, path, body=None, **kwargs):
        return requestInBackground(method, path, body, **kwargs)

    def stop(self, timeout=30):
        """Signals the stop event and waits for the process to end; returns
        its exit code."""
        return stopConnector(self, timeout)

    def present(self):
        return connectorPresent()


def portHolder():
    """Who holds the connector's port, for a failure report: `ss -ltnp`
    and every other socket whose own port it is (a client socket may have
    been given 47736 from Linux's ephemeral range, which makes the
    connector's exclusive bind fail under Wine), and the connectors running
    in this prefix."""
    try:
        listing = subprocess.run(["ss", "-Htanp", f"sport = :{PORT}"], capture_output=True,
                                 text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.TimeoutExpired) as e:
        listing = f"(ss failed: {e})"
    ours = {pid: name for pid, name in wineProcesses().items()
            if name == connectorExe.name.lower()}
    return (f"ss -ltnp (and -tanp): {listing or '(nothing listed)'}\n"
            f"connectors in this prefix: {ours or 'none'}")


# A run in a network namespace of its own has a port 47736 of its own and
# names its own lock through VELUNARA_PORT_LOCK.
PORT_LOCK = Path(os.environ.get("VELUNARA_PORT_LOCK", "/tmp/velunara-port47736.lock"))
_portLock = None


def takePortLock(timeout=900):
    """Holds PORT_LOCK for the rest of this process. Port 47736 belongs to
    the whole machine, so every program that runs a connector on it (the
    stories, scripts/bench --wine, scripts/run) takes this one lock first.
    Waits at most `timeout` seconds for another holder, then fails."""
    global _portLock
    if _portLock is None:
        _portLock = holdLockFile(PORT_LOCK, timeout, "the connector's port")


def ensurePortFree(wait=15):
    """Makes sure nothing accepts on 127.0.0.1:47736 before a connector is
    started. A connector of this prefix that is still ending (one that a
    previous story stopped) is waited for, `wait` seconds at most; anything
    else holding the port fails at once, naming the holder, so that a story
    never runs against a stranger's listener."""
    deadline = time.monotonic() + wait
    grace = time.monotonic() + 3  # a killed program's sockets close a moment later
    while portOpen():
        ending = any(name == connectorExe.name.lower() for name in wineProcesses().values())
        now = time.monotonic()
        if now >= deadline or (not ending and now >= grace):
            raise RigError(f"{HOST_HEADER} is held before the connector starts\n{portHolder()}")
        time.sleep(0.1)


def holdPortFromLinux():
    """A listener of this (Linux) process on 127.0.0.1:47736, a program
    outside the prefix holding the connector's address; the caller closes
    it. Connections that earlier stories' connectors closed may still be in
    TIME_WAIT on the port; on Linux that only blocks a bind without
    SO_REUSEADDR, and the listener still keeps the connector out."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind((HOST, PORT))
        holder.listen()
    except OSError:
        holder.close()
        raise
    return holder


def startConnector(*args, ready=True, timeout=30, env=None, exe=None):
    """Starts the connector (default arguments: --serve) and, with `ready`,
    waits until its port accepts. Refuses to start while something else
    accepts on the port (see ensurePortFree), since readiness could not be
    told apart then."""
    args = args or ("--serve",)
    if ready:
        ensurePortFree()
    proc = Connector(exe or connectorExe, args, env=env, name="connector")
    if ready:
        proc.waitReady(timeout)
    return proc

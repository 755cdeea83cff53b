"""The end-to-end rig: Windows programs under Wine, message boxes on an X
display, and the connector's HTTP interface on the loopback.

Configured by the environment that CTest sets for the e2e tests; every
setting has a default that fits a developer's tree built with the `windows`
preset:

  VELUNARA_WINEPREFIX the Wine prefix (default: <build>/wineprefix-e2e)
  VELUNARA_BUILD_DIR  the Windows build tree (default: build/windows)
  VELUNARA_EXE        the connector (default: <build>/Velunaria-Conector.exe)
  VELUNARA_WINE_RUN   the launcher (default: scripts/wine-run)
  DISPLAY             the X display; when unset the rig starts its own Xvfb

Every wait is bounded, and RigTestCase ends every Windows program that a
test left behind: the ones the rig started first, then, when anything else is
left, the whole prefix (`wineserver -k`). One wineserver with Wine's own
services is kept running between tests for speed; it ends with the Python
process.

Only the standard library is used.
"""

import atexit
import concurrent.futures
import fcntl
import getpass
import http.client
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib
from pathlib import Path

# ---------------------------------------------------------------- settings

sourceDir = Path(__file__).resolve().parents[2]
buildDir = Path(os.environ.get("VELUNARA_BUILD_DIR") or sourceDir / "build" / "windows")
winePrefix = Path(os.environ.get("VELUNARA_WINEPREFIX") or buildDir / "wineprefix-e2e")
connectorExe = Path(os.environ.get("VELUNARA_EXE") or buildDir / "Velunaria-Conector.exe")
wineRun = Path(os.environ.get("VELUNARA_WINE_RUN") or sourceDir / "scripts" / "wine-run")

CAPTION = "Velunara \u2022 Conector de fontes"
HOST = "127.0.0.1"
PORT = 47736
HOST_HEADER = f"{HOST}:{PORT}"
ORIGINS = ("https://velunara.com.br", "https://www.velunara.com.br")
ORIGIN = ORIGINS[0]
MARKER_HEADER = "X-Letravento"

# Exit codes of msgbox_demo.exe: MessageBoxW's results.
IDOK, IDCANCEL, IDYES, IDNO = 1, 2, 6, 7


class RigError(Exception):
    """The rig could not do what a test asked (as opposed to a failed check)."""


class RigTimeout(RigError, TimeoutError):
    """A bounded wait ran out."""


def tool(name):
    """Path of a console tool built from tests/tools/<name>.cpp."""
    return buildDir / f"{name}.exe"


# ---------------------------------------------------------------- display

_xvfb = None


def startXvfb(screen="1280x800x24", timeout=20):
    """Starts an Xvfb on a free display number (Xvfb picks it: -displayfd) in
    a session of its own; returns (process, ":N"). The caller stops it
    (stopXvfb)."""
    readEnd, writeEnd = os.pipe()
    env = {k: v for k, v in os.environ.items() if k != "WINEPREFIX"}
    try:
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(writeEnd), "-screen", "0", screen, "-nolisten", "tcp"],
            pass_fds=(writeEnd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True, env=env)
    finally:
        os.close(writeEnd)
    number = b""
    deadline = time.monotonic() + timeout
    try:
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([readEnd], [], [], left)[0]:
                stopXvfb(proc)
                raise RigTimeout(f"Xvfb gave no display number within {timeout} s")
            chunk = os.read(readEnd, 16)
            if not chunk:
                stopXvfb(proc)
                raise RigError(f"Xvfb ended at start (exit code {proc.returncode})")
            number += chunk
    finally:
        os.close(readEnd)
    return proc, ":" + number.decode().strip()


def stopXvfb(proc):
    """Ends an Xvfb that startXvfb started (bounded)."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def ensureDisplay(timeout=20):
    """Returns the X display to use. Keeps $DISPLAY when it is set; otherwise
    starts an Xvfb, exports DISPLAY for everything started afterwards and
    stops the Xvfb when the Python process ends."""
    global _xvfb
    if os.environ.get("DISPLAY"):
        return os.environ["DISPLAY"]
    _xvfb, display = startXvfb(timeout=timeout)
    os.environ["DISPLAY"] = display
    atexit.register(_stopXvfb)
    return display


def _stopXvfb():
    global _xvfb
    if _xvfb is not None:
        stopXvfb(_xvfb)
        _xvfb = None


# ---------------------------------------------------------------- Wine's trace of message boxes

_boxLine = re.compile(r'MSGBOX_OnInit L"(.*)"(\.\.\.)?\s*$')


class BoxText(str):
    """The text of one message box as Wine's trace gave it. `truncated` is
    true when Wine cut the text short (its trace keeps about 290 characters
    of escaped text): the string is then an exact prefix of the real text."""

    truncated = False


def decodeWineString(escaped):
    """Turns the inside of Wine's L"..." debug string back into the text:
    \\n \\r \\t \\" \\\\, four hex digits for any other UTF-16 unit outside
    printable ASCII, and \\xNN as Wine writes it for narrow strings.
    Surrogate pairs are joined; a lone surrogate becomes U+FFFD."""
    units = []
    i, n = 0, len(escaped)
    simple = {"n": 0x0A, "r": 0x0D, "t": 0x09, '"': 0x22, "\\": 0x5C}
    hexDigits = "0123456789abcdefABCDEF"
    while i < n:
        c = escaped[i]
        if c != "\\" or i + 1 == n:
            units.append(ord(c))
            i += 1
            continue
        nxt = escaped[i + 1]
        if nxt in simple:
            units.append(simple[nxt])
            i += 2
        elif nxt == "x" and i + 4 <= n and all(h in hexDigits for h in escaped[i + 2:i + 4]):
            units.append(int(escaped[i + 2:i + 4], 16))
            i += 4
        elif i + 5 <= n and all(h in hexDigits for h in escaped[i + 1:i + 5]):
            units.append(int(escaped[i + 1:i + 5], 16))
            i += 5
        else:
            units.append(ord(c))
            i += 1
    data = b"".join(u.to_bytes(2, "little") for u in units)
    return data.decode("utf-16-le", errors="replace")


def boxTexts(stderrText):
    """The texts of all message boxes found in a stderr text produced with
    WINEDEBUG=+msgbox, in the order they were shown, as BoxText values."""
    texts = []
    for line in stderrText.splitlines():
        m = _boxLine.search(line)
        if m:
            text = BoxText(decodeWineString(m.group(1)))
            text.truncated = m.group(2) is not None
            texts.append(text)
    return texts


# ---------------------------------------------------------------- X windows of message boxes


def _xdotool(*args, timeout=10):
    return subprocess.run(["xdotool", *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


def visibleBoxes(pid=None):
    """Window ids of the mapped windows titled with the program's caption,
    optionally only those of one process (Wine sets _NET_WM_PID to the Unix
    process id, which is the id of the process the rig started)."""
    args = ["search", "--all", "--onlyvisible"]
    if pid is not None:
        args += ["--pid", str(pid)]
    args += ["--name", "^" + re.escape(CAPTION) + "$"]
    result = _xdotool(*args)
    return [int(w) for w in result.stdout.split()]


def windowVisible(window):
    result = subprocess.run(["xwininfo", "-id", str(window)], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=10)
    return result.returncode == 0 and "IsViewable" in result.stdout


def waitBox(pid=None, timeout=30, exclude=()):
    """Waits until a message box is on screen (of process `pid` if given)
    and returns its window id; windows in `exclude` do not count."""
    deadline = time.monotonic() + timeout
    while True:
        found = [w for w in visibleBoxes(pid) if w not in exclude]
        if found:
            return found[0]
        if time.monotonic() >= deadline:
            who = f" of process {pid}" if pid is not None else ""
            raise RigTimeout(f"no message box{who} within {timeout} s")
        time.sleep(0.1)


_replyKeys = {"yes": "y", "no": "n", "ok": "Return"}


def answerBox(window, reply, timeout=15, nextShown=None):
    """Answers a message box: reply "yes", "no" (the buttons' accelerator
    keys of Wine's English texts) or "ok" (Return, the default button).
    Returns once the window has gone; retries the key while it stays.
    Wine may map the same X window again for the process's next box, so
    `nextShown`, when given, tells that the box has been answered all the
    same: it returns true once the process has shown a later box."""
    key = _replyKeys[reply]
    deadline = time.monotonic() + timeout
    while True:
        try:
            _xdotool("windowfocus", "--sync", str(window), "key", "--window", str(window), key)
        except subprocess.TimeoutExpired:
            pass  # the focus never came; the window test below decides
        settle = time.monotonic() + 2
        while time.monotonic() < min(settle, deadline):
            if not windowVisible(window) or (nextShown is not None and nextShown()):
                return
            time.sleep(0.05)
        if time.monotonic() >= deadline:
            raise RigTimeout(f"message box {window} still open {timeout} s after answering {reply}")


# ---------------------------------------------------------------- Windows processes

def _png(width, height, rgbRows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    raw = b"".join(b"\0" + row for row in rgbRows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def xwdToPng(data):
    """A TrueColor ZPixmap screen dump of `xwd` (24 or 32 bits a pixel) as PNG."""
    fields = struct.unpack(">25I", data[:100])
    headerSize, _, pixmapFormat, _, width, height = fields[:6]
    byteOrder, bitsPerPixel, bytesPerLine = fields[7], fields[11], fields[12]
    redMask, greenMask, blueMask, ncolors = fields[14], fields[15], fields[16], fields[19]
    if pixmapFormat != 2 or bitsPerPixel not in (24, 32):
        raise RigError(f"unsupported xwd dump: format {pixmapFormat}, {bitsPerPixel} bits")
    pixels = data[headerSize + 12 * ncolors:]
    step = bitsPerPixel // 8
    order = "little" if byteOrder == 0 else "big"
    shift = lambda mask: (mask & -mask).bit_length() - 1
    shifts = [(m, shift(m)) for m in (redMask, greenMask, blueMask)]
    rows = []
    fast = (step, order, redMask, greenMask, blueMask) == (4, "little", 0xff0000, 0xff00, 0xff)
    for y in range(height):
        line = pixels[y * bytesPerLine:y * bytesPerLine + width * step]
        if fast:  # BGRX bytes: pick the channels by slicing
            row = bytearray(width * 3)
            row[0::3], row[1::3], row[2::3] = line[2::4], line[1::4], line[0::4]
            rows.append(bytes(row))
            continue
        row = bytearray()
        for x in range(0, len(line), step):
            v = int.from_bytes(line[x:x + step], order)
            row += bytes(((v & m) >> sh) & 0xff for m, sh in shifts)
        rows.append(bytes(row))
    return _png(width, height, rows)


def screenshot(name):
    """Saves the whole X screen as PNG in the artifacts directory of the build
    tree (<build>/e2e-artifacts/NAME.png) and returns its path: a picture of
    what a user would see, kept for people to look at."""
    ensureDisplay()
    out = buildDir / "e2e-artifacts"
    out.mkdir(parents=True, exist_ok=True)
    dump = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, timeout=30)
    if dump.returncode != 0:
        raise RigError(f"xwd failed: {dump.stderr.decode(errors='replace')}")
    path = out / f"{name}.png"
    path.write_bytes(xwdToPng(dump.stdout))
    return path


_processes = []
_logDir = None


def logDir():
    """Directory that holds the stdout and stderr files of the processes the
    rig starts (inside the build tree, one per Python process)."""
    global _logDir
    if _logDir is None:
        base = buildDir / "e2e-logs"
        base.mkdir(parents=True, exist_ok=True)
        _logDir = Path(tempfile.mkdtemp(prefix=time.strftime("%Y%m%d-%H%M%S-"), dir=base))
    return _logDir


def wineEnvironment(extra=None):
    """The environment for Wine: the project's prefix, message boxes traced,
    and a UTF-8 locale with English texts (Wine converts the command line
    from the locale's character set, and the reply keys are the English
    buttons' accelerators)."""
    env = dict(os.environ)
    env.pop("LANGUAGE", None)
    env.update({"WINEPREFIX": str(winePrefix), "VELUNARA_WINEPREFIX": str(winePrefix),
                "WINEDEBUG": "-all,+msgbox",
                "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"})
    if extra:
        env.update(extra)
    return env


class Box:
    """One message box of a process: its text (from the trace) and its
    window, which answer(), yes(), no() and ok() close."""

    def __init__(self, text, window, onClosed=None, nextShown=None):
        self.text = text
        self.window = window
        self._onClosed = onClosed
        self._nextShown = nextShown

    def answer(self, reply, timeout=15):
        answerBox(self.window, reply, timeout, self._nextShown)
        # Wine reuses the X window id for the process's next box, so a closed
        # window's id must not stay excluded.
        if self._onClosed is not None:
            self._onClosed(self.window)

    def yes(self):
        self.answer("yes")

    def no(self):
        self.answer("no")

    def ok(self):
        self.answer("ok")

    def __repr__(self):
        return f"Box({self.text!r}, window={self.window})"


class WindowsProcess:
    """A Windows program started under Wine by the rig. Its Unix process is
    the Windows process itself (wine-run and wine exec), so pid, kill and
    the exit code are the program's own."""

    def __init__(self, exe, args, env=None, name=None):
        ensureDisplay()
        ensureWine()
        self.exe = Path(exe)
        self.args = [str(a) for a in args]
        self.name = name or self.exe.stem
        stem = f"{len(_processes):03d}-{self.name}"
        self.stdoutPath = logDir() / f"{stem}.stdout"
        self.stderrPath = logDir() / f"{stem}.stderr"
        self._shownBoxes = 0
        self._answered = []
        with open(self.stdoutPath, "wb") as out, open(self.stderrPath, "wb") as err:
            self._popen = subprocess.Popen(
                [str(wineRun), str(self.exe), *self.args], stdin=subprocess.DEVNULL,
                stdout=out, stderr=err, env=wineEnvironment(env), start_new_session=True)
        self.pid = self._popen.pid
        _processes.append(self)

    @property
    def returncode(self):
        """The exit code, or None while the program runs."""
        return self._popen.poll()

    def running(self):
        return self._popen.poll() is None

    def wait(self, timeout=30):
        """Waits for the program to end and returns its exit code; raises
        RigTimeout (the program keeps running) after `timeout` seconds."""
        try:
            return self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise RigTimeout(f"{self.name} still running after {timeout} s") from None

    def kill(self):
        """Ends the program at once (SIGKILL) and reaps it."""
        if self._popen.poll() is None:
            try:
                self._popen.kill()
            except ProcessLookupError:
                pass
        try:
            self._popen.wait(10)
        except subprocess.TimeoutExpired:
            pass

    def stdout(self):
        return self.stdoutPath.read_bytes().decode("utf-8", errors="replace")

    def stderr(self):
        return self.stderrPath.read_bytes().decode("utf-8", errors="replace")

    def boxTexts(self):
        """Texts of every message box this process (and any Windows child that
        kept its stderr) has shown so far, in order."""
        return boxTexts(self.stderr())

    def nextBox(self, timeout=30):
        """Waits for the next message box of this process, the one after those
        that nextBox already returned, until its text has been traced and its
        window is on screen. Returns a Box to answer. Raises RigError when the
        process ends first."""
        deadline = time.monotonic() + timeout
        index = self._shownBoxes
        while True:
            texts = self.boxTexts()
            if len(texts) > index:
                left = max(0.1, deadline - time.monotonic())
                window = self._waitWindow(left)
                self._shownBoxes += 1
                self._answered.append(window)
                return Box(texts[index], window, self._answered.remove,
                           lambda: len(self.boxTexts()) > index + 1)
            if not self.running():
                raise RigError(f"{self.name} ended (exit code {self.returncode}) without "
                               f"message box #{index + 1}; boxes: {texts!r}")
            if time.monotonic() >= deadline:
                raise RigTimeout(f"{self.name} showed no message box #{index + 1} within {timeout} s")
            time.sleep(0.1)

    def _waitWindow(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            found = [w for w in visibleBoxes(self.pid) if w not in self._answered]
            if found:
                return found[0]
            if not self.running():
                raise RigError(f"{self.name} ended (exit code {self.returncode}) while its box was opening")
            if time.monotonic() >= deadline:
                raise RigTimeout(f"the box of {self.name} did not appear within {timeout} s")
            time.sleep(0.05)

    def describe(self, tail=4000):
        """A few lines for a failure report: command, exit code, stderr tail."""
        status = "running" if self.running() else f"exit code {self.returncode}"
        err = self.stderr()
        if len(err) > tail:
            err = "..." + err[-tail:]
        return (f"{self.name} {' '.join(self.args)} (pid {self.pid}, {status})\n"
                f"  stderr {self.stderrPath}:\n{err}")

    def __repr__(self):
        return f"<WindowsProcess {self.name} pid={self.pid} returncode={self.returncode}>"


def start(exe, *args, env=None, name=None):
    """Starts a Windows program under Wine (scripts/wine-run) with message
    boxes traced and stdout and stderr in files. `env` adds Unix environment
    variables. The process is tracked: cleanup() ends it."""
    return WindowsProcess(exe, args, env=env, name=name)


def run(exe, *args, timeout=60, env=None):
    """Runs a Windows program to its end and returns its exit code (bounded)."""
    proc = start(exe, *args, env=env)
    try:
        return proc.wait(timeout)
    finally:
        proc.kill()


def runTool(name, *args, timeout=60):
    """Runs one of the console tools of tests/tools and returns its exit code."""
    return run(tool(name), *args, timeout=timeout)


def wine(*args, timeout=60):
    """Runs a Wine command line (for instance "reg", "query", KEY) in the
    prefix, bounded, and returns a CompletedProcess with text stdout and
    stderr. (Files, not pipes: a Wine process that this one starts, such as a
    wineserver, would hold a pipe open long after the command ended.)"""
    ensureDisplay()
    ensureWine()
    env = wineEnvironment({"WINEDEBUG": "-all"})
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([str(wineRun), *args], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, env=env, start_new_session=True)
        try:
            code = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
            raise RigTimeout(f"wine {' '.join(args)} still running after {timeout} s") from None
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(
            proc.args, code, out.read().decode("utf-8", errors="replace"),
            err.read().decode("utf-8", errors="replace"))


_regEscapes = {"\\": "\\", '"': '"', "n": "\n", "r": "\r", "0": "\0"}


def _regString(quoted):
    """The text inside a .reg file's double quotes, escapes undone."""
    out, i = [], 0
    while i < len(quoted):
        c = quoted[i]
        if c == "\\" and i + 1 < len(quoted):
            out.append(_regEscapes.get(quoted[i + 1], quoted[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _regData(text):
    if text.startswith('"') and text.endswith('"'):
        return _regString(text[1:-1])
    if text.startswith("dword:"):
        return int(text[6:], 16)
    m = re.match(r"hex(?:\(([0-9a-fA-F]+)\))?:(.*)$", text)
    if not m:
        return text
    data = bytes(int(b, 16) for b in m.group(2).replace(" ", "").split(",") if b)
    kind = int(m.group(1) or "3", 16)
    if kind in (1, 2, 7):  # REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ as UTF-16
        strings = data.decode("utf-16-le", errors="replace").rstrip("\0").split("\0")
        return strings if kind == 7 else strings[0]
    if kind == 0xB:
        return int.from_bytes(data, "little")
    return data


def parseRegExport(text, key):
    """The values of `key` itself (not of its subkeys) in the text of a .reg
    file as `reg export` writes it: {name: data}, the default value under
    the name "". Strings come back as str, REG_DWORD and REG_QWORD as int,
    REG_MULTI_SZ as a list, other types as bytes."""
    lines = text.replace("\r\n", "\n").split("\n")
    joined, pending = [], ""
    for line in lines:  # hex data continues on the next line after a backslash
        if pending:
            line = pending + line.lstrip()
        if line.endswith("\\") and not line.rstrip().endswith('"'):
            pending = line[:-1]
            continue
        pending = ""
        joined.append(line)
    values, inside = {}, False
    for line in joined:
        if line.startswith("["):
            inside = line.strip()[1:-1].lower() == key.lower()
            continue
        if not inside:
            continue
        m = re.match(r'^(@|"((?:[^"\\]|\\.)*)")=(.*)$', line)
        if m:
            name = "" if m.group(1) == "@" else _regString(m.group(2))
            values[name] = _regData(m.group(3).strip())
    return values


_hives = {"HKCU": "HKEY_CURRENT_USER", "HKLM": "HKEY_LOCAL_MACHINE", "HKCR": "HKEY_CLASSES_ROOT",
          "HKU": "HKEY_USERS", "HKCC": "HKEY_CURRENT_CONFIG"}


def regValues(key):
    """The values of a registry key as {name: data} (see parseRegExport), or
    None when the key does not exist. Read through `reg export`, which writes
    UTF-16: `reg query` prints through the OEM code page and loses every
    character outside it."""
    hive, _, rest = key.partition("\\")
    fullKey = _hives.get(hive.upper(), hive) + ("\\" + rest if rest else "")
    with tempfile.TemporaryDirectory(dir=logDir()) as tmp:
        target = Path(tmp) / "key.reg"
        result = wine("reg", "export", key, windowsPath(target), "/y")
        if result.returncode != 0 or not target.exists():
            return None
        data = target.read_bytes()
    text = data.decode("utf-16") if data[:2] in (b"\xff\xfe", b"\xfe\xff") else data.decode("utf-8", "replace")
    return parseRegExport(text, fullKey)


def regQuery(key, value=None):
    """The data of one registry value (name compared without regard to case,
    "" for the default value), or None when the key or the value does not
    exist. Without `value`: regValues(key), so None tells that the key does
    not exist."""
    values = regValues(key)
    if values is None or value is None:
        return values
    for name, data in values.items():
        if name.lower() == value.lower():
            return data
    return None


# ---------------------------------------------------------------- Wine's server and clean-up

# Programs of Wine itself that run beside any Windows program and stay while
# the wineserver does; they are not a test's leftovers.
wineServices = frozenset({"services.exe", "winedevice.exe", "plugplay.exe", "svchost.exe",
                          "rpcss.exe", "explorer.exe"})

_wineReady = False
_wineAtexit = False


def ensureWine(timeout=360):
    """Makes sure the prefix exists (wine-run --init) and keeps one wineserver
    with Wine's services running for the rest of this Python process
    (`wineserver -p`), so that each program starts in a fraction of a second
    instead of two; shutdownWine() ends it when the process exits."""
    global _wineReady, _wineAtexit
    if _wineReady:
        return
    env = {**os.environ, "WINEPREFIX": str(winePrefix), "VELUNARA_WINEPREFIX": str(winePrefix)}
    subprocess.run([str(wineRun), "--init"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True, timeout=timeout)
    # Fails harmlessly when a server is running already: that one simply
    # ends a few seconds after its last program, as usual.
    # (No pipes: the daemon would hold them open.)
    subprocess.run(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    if not _wineAtexit:
        atexit.register(shutdownWine)
        _wineAtexit = True
    _wineReady = True


def wineProcesses():
    """The Wine processes of this prefix as {pid: name}: Windows programs
    (name: the file name of the program, lower case), Wine's services and the
    wineserver (name "wineserver"). A process counts when its executable is
    one of Wine's and its environment names the prefix, so shells and test
    runners that merely export WINEPREFIX are never taken."""
    marker = b"WINEPREFIX=" + os.fsencode(str(winePrefix))
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.path.basename(os.readlink(f"/proc/{entry}/exe"))
            if not exe.startswith("wine"):
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                first = f.read().split(b"\0")[0].decode("utf-8", errors="replace")
        except OSError:
            continue
        if exe.startswith("wineserver"):
            name = "wineserver"
        else:
            name = first.replace("\\", "/").rsplit("/", 1)[-1].lower()
        found[int(entry)] = name
    return found


def prefixProcesses():
    """Unix process ids of every Wine process of this prefix."""
    return sorted(wineProcesses())


def leftoverProcesses():
    """Unix process ids of the Windows programs still running in this prefix,
    Wine's own services and the wineserver not counted."""
    return sorted(pid for pid, name in wineProcesses().items()
                  if name != "wineserver" and name not in wineServices)


def killWineserver(timeout=20):
    """`wineserver -k` for this prefix, then waits (bounded) for it to end:
    every Windows process of the prefix ends with it."""
    env = {**os.environ, "WINEPREFIX": str(winePrefix), "VELUNARA_WINEPREFIX": str(winePrefix)}
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL, "env": env, "timeout": timeout}
    try:
        subprocess.run(["wineserver", "-k"], **quiet)
        subprocess.run(["wineserver", "-w"], **quiet)
    except subprocess.TimeoutExpired:
        pass


def _sweep(which, timeout=10):
    deadline = time.monotonic() + timeout
    while (left := which()) and time.monotonic() < deadline:
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)


def cleanup():
    """Ends every Windows program of the prefix: the ones the rig started
    (SIGKILL), then, when any other is left (a child, or a program that some
    other program started), `wineserver -k`, and SIGKILL for whatever still
    runs after that. Quick when nothing is left. Wine's services may stay."""
    global _wineReady
    for proc in list(_processes):
        proc.kill()
    if leftoverProcesses():
        killWineserver()
        _sweep(prefixProcesses)
        _wineReady = False


def shutdownWine():
    """Ends everything in the prefix, the wineserver and Wine's services too."""
    global _wineReady
    for proc in list(_processes):
        proc.kill()
    if prefixProcesses():
        killWineserver()
        _sweep(prefixProcesses)
    _wineReady = False


# ---------------------------------------------------------------- paths in the prefix


def wineUser():
    """The Windows user name under Wine: the Unix user's."""
    users = winePrefix / "drive_c" / "users"
    name = getpass.getuser()
    if not (users / name).is_dir() and users.is_dir():
        others = [p.name for p in users.iterdir() if p.is_dir() and p.name != "Public"]
        if len(others) == 1:
            name = others[0]
    return name


def localAppData():
    """%LocalAppData% of the prefix's user, as a Unix path."""
    return winePrefix / "drive_c" / "users" / wineUser() / "AppData" / "Local"


def appDir():
    """The connector's application directory, as a Unix path."""
    return localAppData() / "Velunaria" / "Conector"


def catalogDir():
    return appDir() / "fontes-ativas"


def windowsPath(path):
    """A Unix path as Wine's Windows programs see it: drive_c of the prefix is
    C:, everything else is under Z:."""
    path = Path(path).resolve()
    driveC = (winePrefix / "drive_c").resolve()
    try:
        rest = path.relative_to(driveC)
        return "C:\\" + "\\".join(rest.parts)
    except ValueError:
        return "Z:" + str(path).replace("/", "\\")


# ---------------------------------------------------------------- the connector's HTTP interface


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
            raise RigError(f"{process.name} ended (exit code {process.returncode}) before "
                           f"{HOST}:{port} accepted; boxes: {process.boxTexts()!r}")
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
            host=HOST_HEADER, headers=(), timeout=60, port=PORT):
    """Sends one request to the connector on a new connection, with the
    headers a page of an allowed origin sends: Host "127.0.0.1:47736", Origin,
    "X-Letravento: 1" and, with `token`, "Authorization: Bearer <token>".
    Passing None for host, origin or marker leaves that header out; `headers`
    (pairs or a dict) adds more, in order. `body` is bytes, str (UTF-8) or a
    binary file, whose Content-Length comes from its size. Returns a Response;
    a connection error or the time-out raises OSError."""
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
        if body is not None:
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


PORT_LOCK = Path("/tmp/velunara-port47736.lock")
_portLock = None


def takePortLock(timeout=900):
    """Holds PORT_LOCK for the rest of this process. Port 47736 belongs to
    the whole machine, so every program that runs a connector on it (the
    stories, scripts/bench --wine, scripts/run) takes this one lock first.
    Waits at most `timeout` seconds for another holder, then fails."""
    global _portLock
    if _portLock is not None:
        return
    lock = open(PORT_LOCK, "a")
    deadline = time.monotonic() + timeout
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if time.monotonic() >= deadline:
                lock.close()
                raise RigError(f"{PORT_LOCK} is still held by another run after {timeout} s")
            time.sleep(0.2)
    _portLock = lock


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


# ---------------------------------------------------------------- test base class


class RigTestCase(unittest.TestCase):
    """Base class of the e2e stories. Each test starts with no Windows program
    running in the prefix and ends with none, whether it passed, failed or
    erred: cleanup() runs in setUp and as the last clean-up (only Wine's own
    services and the wineserver stay, until the Python process ends). When a
    test fails, the stderr of every process it started is printed."""

    def setUp(self):
        super().setUp()
        ensureDisplay()
        cleanup()
        self.addCleanup(cleanup)
        takePortLock()
        # Every story may start a connector (directly, or through the
        # installer): none begins while the port is held.
        ensurePortFree()

    def run(self, result=None):
        first = len(_processes)
        if result is not None:
            before = len(result.failures) + len(result.errors)
        try:
            return super().run(result)
        finally:
            cleanup()
            if result is not None and len(result.failures) + len(result.errors) > before:
                for proc in _processes[first:]:
                    print("\n--- " + proc.describe(), file=sys.stderr)

    def assertBoxText(self, actual, expected, msg=None):
        """Exact comparison of a box text with the expected sentence; a text
        that Wine's trace cut short must be a prefix of the expected one."""
        if getattr(actual, "truncated", False):
            self.assertTrue(expected.startswith(actual) and len(expected) > len(actual),
                            msg or f"{actual!r} (cut short by Wine) does not begin {expected!r}")
        else:
            self.assertEqual(str(actual), expected, msg)

"""Windows programs under Wine: started, watched, their boxes answered, their logs kept."""

import os
import struct
import subprocess
import tempfile
import time
import zlib
from pathlib import Path

from .settings import RigError, RigTimeout, buildDir, tool, winePrefix, wineRun
from .display import ensureDisplay
from .boxes import answerBox, boxTexts, visibleBoxes
from .prefix import ensureWine, processesStarted, rememberProcess

# What `import rig` gives the stories.
__all__ = [
    "xwdToPng",
    "screenshot",
    "logDir",
    "wineEnvironment",
    "Box",
    "WindowsProcess",
    "start",
    "run",
    "runTool",
    "wine",
]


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
        stem = f"{len(processesStarted()):03d}-{self.name}"
        self.stdoutPath = logDir() / f"{stem}.stdout"
        self.stderrPath = logDir() / f"{stem}.stderr"
        self._shownBoxes = 0
        self._answered = []
        with open(self.stdoutPath, "wb") as out, open(self.stderrPath, "wb") as err:
            self._popen = subprocess.Popen(
                [str(wineRun), str(self.exe), *self.args], stdin=subprocess.DEVNULL,
                stdout=out, stderr=err, env=wineEnvironment(env), start_new_session=True)
        self.pid = self._popen.pid
        self.startedAt = time.monotonic()
        rememberProcess(self)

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

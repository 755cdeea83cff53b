"""Message boxes: their texts from Wine's trace, their windows found and answered on X."""

import re
import subprocess
import time

from .settings import CAPTION, RigTimeout

# What `import rig` gives the stories.
__all__ = [
    "BoxText",
    "decodeWineString",
    "boxTexts",
    "visibleBoxes",
    "windowVisible",
    "waitBox",
    "answerBox",
]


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

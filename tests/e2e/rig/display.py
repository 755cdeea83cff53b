"""The X display: an Xvfb of the rig's own when none is given."""

import atexit
import os
import select
import subprocess
import time

from .settings import RigError, RigTimeout

# What `import rig` gives the stories.
__all__ = [
    "startXvfb",
    "stopXvfb",
    "ensureDisplay",
]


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

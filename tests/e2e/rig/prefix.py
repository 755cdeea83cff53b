"""Wine's server, the clean-up between tests, and paths in the prefix."""

import atexit
import fcntl
import getpass
import os
import signal
import subprocess
import time
from pathlib import Path

from .settings import RigError, winePrefix, wineRun

# What `import rig` gives the stories.
__all__ = [
    "wineServices",
    "holdPrefix",
    "ensureWine",
    "wineProcesses",
    "prefixProcesses",
    "leftoverProcesses",
    "killWineserver",
    "cleanup",
    "shutdownWine",
    "wineUser",
    "localAppData",
    "appDir",
    "catalogDir",
    "windowsPath",
    "rememberProcess",
    "processesStarted",
]


def holdLockFile(path, timeout, what):
    """Takes an exclusive flock on `path` (made if missing) and returns the
    open file: the lock lasts as long as this process, or until the file is
    closed. Waits at most `timeout` seconds for another holder, then raises
    RigError naming `what`."""
    lock = open(path, "a")
    deadline = time.monotonic() + timeout
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lock
        except BlockingIOError:
            if time.monotonic() >= deadline:
                lock.close()
                raise RigError(f"{what} ({path}) is still held by another run after {timeout} s") from None
            time.sleep(0.2)


# A run owns the prefix: its clean-up ends every program there, whoever
# started it. Two runs on one prefix (two story modules started by hand, a
# bench beside a story, runs in network namespaces of their own, which have
# ports of their own but share the tree) would end each other's connectors,
# which then exit with code 1 and nothing written ("wineserver -k"), so the
# prefix is held before anything is ended in it.
PREFIX_LOCK = winePrefix.parent / (winePrefix.name + ".rig-lock")
_prefixLock = None


def holdPrefix(timeout=900):
    """Holds PREFIX_LOCK for the rest of this process; call it before
    anything that ends programs in the prefix. Waits at most `timeout`
    seconds for another run, then fails."""
    global _prefixLock
    if _prefixLock is None:
        winePrefix.parent.mkdir(parents=True, exist_ok=True)
        _prefixLock = holdLockFile(PREFIX_LOCK, timeout, "the Wine prefix")


# Every Windows program the rig started, in order; cleanup() ends them.
_processes = []


def rememberProcess(proc):
    """Adds a Windows program the rig started to those cleanup() ends."""
    _processes.append(proc)


def processesStarted():
    """The Windows programs the rig started so far, in order (a copy)."""
    return list(_processes)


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

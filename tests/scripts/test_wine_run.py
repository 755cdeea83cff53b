"""scripts/wine-run never takes or deletes a Wine prefix it did not make.

A developer's shell may export WINEPREFIX=~/.wine; the launcher must neither
run the tests there nor, finding no marker of its own, wipe it. And through
--output-via-files (how CTest runs the Windows tests) a program's output
reaches the caller without handing the caller's pipes to what the program
left running.

Needs the ready prefix that CTest's wine fixture makes (VELUNARA_WINEPREFIX).
"""
import os
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

wineRun = Path(__file__).resolve().parents[2] / "scripts" / "wine-run"


def launch(env):
    base = {k: v for k, v in os.environ.items() if k not in ("WINEPREFIX", "VELUNARA_WINEPREFIX")}
    return subprocess.run(["bash", str(wineRun), "--init"], env={**base, **env},
                          capture_output=True, text=True, timeout=120)


class WineRunGuard(unittest.TestCase):
    def setUp(self):
        self.home = Path(tempfile.mkdtemp(prefix="wine-run-guard-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.home)])
        self.foreign = self.home / "dot-wine"
        self.foreign.mkdir()
        (self.foreign / "user.reg").write_text("someone's registry\n")

    def assertUntouched(self):
        self.assertEqual((self.foreign / "user.reg").read_text(), "someone's registry\n")
        self.assertEqual(sorted(p.name for p in self.foreign.iterdir()), ["user.reg"])

    def testInheritedWineprefixIsIgnored(self):
        ours = os.environ.get("VELUNARA_WINEPREFIX")
        if not ours:
            self.skipTest("run through CTest, which names the project's prefix")
        done = launch({"WINEPREFIX": str(self.foreign), "VELUNARA_WINEPREFIX": ours})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertUntouched()

    def testForeignDirectoryAsOurPrefixIsRefusedNotDeleted(self):
        done = launch({"VELUNARA_WINEPREFIX": str(self.foreign)})
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("not made by this script", done.stderr)
        self.assertUntouched()


if __name__ == "__main__":
    unittest.main()


class OutputViaFiles(unittest.TestCase):
    def testAProgramsLeftoverChildHoldsNoPipeOfTheCaller(self):
        if not os.environ.get("VELUNARA_WINEPREFIX"):
            self.skipTest("run through CTest, which names the project's prefix")
        # cmd.exe leaves ping running about a minute after it has ended, as
        # Wine leaves the desktop's explorer.exe after the program that
        # needed it.
        script = "start /b ping -n 60 127.0.0.1 >nul & echo out & echo err 1>&2 & exit 3"
        started = time.monotonic()
        done = subprocess.run(["bash", str(wineRun), "--output-via-files", "cmd.exe", "/c", script],
                              capture_output=True, text=True, timeout=120)
        took = time.monotonic() - started
        self.assertEqual((done.returncode, done.stdout.strip(), done.stderr.strip()), (3, "out", "err"))
        self.assertLess(took, 45, "the caller waited for the program's leftover child")

"""The stand-in connector of the web package (@velunara/conector/testing)
against the real connector under Wine: one scenario of requests (the gate,
pairing through the real box, the bearer test, uploads of real fonts and
their refusals, the list, removals) run against both by
tests/browser/stand_in_contract.mjs, whose transcripts of statuses, headers
a page reads and bodies must be the same."""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import rig

HOST_PYTHON = "/usr/bin/python3"
MAKE_FONT = rig.sourceDir / "tests" / "support" / "make_font.py"
CONTRACT = rig.sourceDir / "tests" / "browser" / "stand_in_contract.mjs"
REAL_FONTS = ("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
              "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf")


class ContractScript:
    """The contract script run against the real connector, with the user's
    part played here: it says when a pairing box must be on screen and how
    to answer it, and hears back once that is done. Every wait is bounded."""

    def __init__(self, conn, fonts, timeout=240):
        self.conn = conn
        self.deadline = time.monotonic() + timeout
        self.proc = subprocess.Popen(["node", str(CONTRACT), "--real", *map(str, fonts)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, encoding="utf-8")
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr.append), daemon=True).start()

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line.rstrip("\n"))
        put(None)

    def _reply(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def run(self):
        """Plays the user until the script prints its transcript; returns it."""
        box = None
        try:
            while True:
                left = self.deadline - time.monotonic()
                try:
                    line = self.lines.get(timeout=max(0.1, left))
                except queue.Empty:
                    raise rig.RigTimeout("the contract script did not finish in time") from None
                if line is None:
                    self.proc.wait(10)
                    raise rig.RigError(f"the contract script ended ({self.proc.returncode}) without a "
                                       f"transcript:\n" + "\n".join(self.stderr))
                if line == "wait-box":
                    box = self.conn.nextBox(timeout=60)
                    self._reply("shown")
                elif line.startswith("answer "):
                    box.answer(line.split(" ", 1)[1])
                    self._reply("answered")
                elif line.startswith("transcript "):
                    return json.loads(line.split(" ", 1)[1])
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait(10)


class StandInTest(rig.RigTestCase):
    def setUp(self):
        super().setUp()
        shutil.rmtree(rig.appDir(), ignore_errors=True)
        self.work = Path(tempfile.mkdtemp(dir=rig.buildDir, prefix="e2e-stand-in-"))
        self.addCleanup(shutil.rmtree, self.work, True)

    def makeFonts(self):
        """The fonts uploaded, in order: two real fonts of Debian's packages
        (each a copy with a newer revision, which Wine registers over the host's
        own face), a font whose full name has a tab, spaces around it, <, &
        and a non-ASCII letter, and one whose names the connector does not
        read (Macintosh platform only), so that the upload's name is used."""
        tag = os.urandom(4).hex()
        made = [
            ("dejavu.ttf", ["--copy-of", REAL_FONTS[0]]),
            ("cantarell.otf", ["--copy-of", REAL_FONTS[1]]),
            ("names.ttf", ["--family", f"Prova <&> {tag}", "--full", f"  Prova\t<&> ção {tag} Negrito "]),
            ("nameless.ttf", ["--family", f"Sem Nome {tag}", "--mac-names-only"]),
        ]
        paths = []
        for name, args in made:
            path = self.work / name
            subprocess.run([HOST_PYTHON, str(MAKE_FONT), str(path), *args], check=True, timeout=120)
            paths.append(path)
        return paths

    def testTheStandInAnswersAsTheConnector(self):
        for path in REAL_FONTS:
            self.assertTrue(Path(path).is_file(), f"{path} is missing: scripts/bootstrap installs it")
        fonts = self.makeFonts()

        ran = subprocess.run(["node", str(CONTRACT), "--stand-in", *map(str, fonts)],
                             capture_output=True, text=True, encoding="utf-8", timeout=120)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        standIn = json.loads(ran.stdout.splitlines()[-1].split(" ", 1)[1])

        conn = rig.startConnector()
        real = ContractScript(conn, fonts).run()
        self.assertEqual(conn.stop(), 0)

        # Kept for people to read: what each side answered.
        out = rig.buildDir / "e2e-artifacts" / "stand-in"
        out.mkdir(parents=True, exist_ok=True)
        for name, transcript in (("real", real), ("stand-in", standIn)):
            (out / f"{name}.json").write_text(json.dumps(transcript, ensure_ascii=False, indent=1) + "\n")

        self.assertEqual([s["step"] for s in standIn], [s["step"] for s in real])
        for theirs, ours in zip(real, standIn):
            with self.subTest(step=theirs["step"]):
                self.assertTrue(theirs["lengthAsSent"] and ours["lengthAsSent"])
                self.assertEqual((ours["status"], ours["headers"], ours["body"]),
                                 (theirs["status"], theirs["headers"], theirs["body"]))
        # The upload answers carry the real fonts' own names.
        uploaded = json.loads(next(s["body"] for s in real if s["step"] == "upload of a real font"))
        self.assertEqual((uploaded["family"], uploaded["ext"]), ("DejaVu Sans Bold", ".ttf"))


if __name__ == "__main__":
    import unittest
    unittest.main()

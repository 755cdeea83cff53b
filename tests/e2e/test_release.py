"""The release as a publisher makes it (scripts/release) and as a user meets
it: unsigned, it says so and ships the build's own bytes; signed with a
throwaway code-signing certificate, the signature verifies against that
certificate, the password is never on a command line nor in the output, the
sums cover the signed file, removing the signature gives back the build's
bytes, and the signed exe serves and installs itself under Wine, the
installed copy being the signed file."""

import hashlib
import http.server
import os
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

import rig
from test_install import INSTALL_QUESTION, INSTALLED_NOTICE, NotInstalledTestCase, connectorPids

RELEASE = rig.sourceDir / "scripts" / "release"
NAME = "Velunaria-Conector.exe"
PASSWORD = "senha-descartável 47736"
NOT_PAIRED = {"error": "Conecte este navegador ao Windows."}

CERT_CONFIG = """\
[req]
distinguished_name = dn
x509_extensions = ext
prompt = no
[dn]
CN = Velunara teste de assinatura
O = Velunara
[ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
"""

# Wrappers that record every command line the release gives these tools, as
# `ps` would show it, before running the real tool.
RECORDER = """#!/bin/sh
printf '%s\\n' "$0 $*" >> "{log}"
exec /usr/bin/{tool} "$@"
"""


def makeCertificate(directory, name):
    """A throwaway code-signing certificate and key, as PEM and as a PKCS#12
    file protected by PASSWORD (in a file of its own)."""
    config = directory / "cert.cnf"
    config.write_text(CERT_CONFIG)
    key, cert = directory / f"{name}.key", directory / f"{name}.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-keyout", key, "-out", cert, "-config", config],
                   check=True, capture_output=True, timeout=60)
    password = directory / f"{name}.password"
    password.write_text(PASSWORD + "\n")
    pfx = directory / f"{name}.pfx"
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", pfx,
                    "-passout", f"file:{password}"], check=True, capture_output=True, timeout=60)
    return cert, pfx, password


TSA_CONFIG = """\
[req]
distinguished_name = dn
x509_extensions = ext
prompt = no
[dn]
CN = Velunara teste de carimbo de tempo
[ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
subjectKeyIdentifier = hash
[tsa]
default_tsa = here
[here]
serial = {dir}/serial
signer_cert = {dir}/tsa.pem
signer_key = {dir}/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class TimeStampAuthority:
    """An RFC 3161 time-stamp server on a free loopback port: `openssl ts
    -reply` with a throwaway certificate of its own (`cert`), answering
    every query posted to `url`."""

    def __init__(self, directory):
        directory.mkdir()
        self.config = directory / "tsa.cnf"
        self.config.write_text(TSA_CONFIG.format(dir=directory))
        (directory / "serial").write_text("01\n")
        self.cert = directory / "tsa.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-keyout", directory / "tsa.key", "-out", self.cert,
                        "-config", self.config], check=True, capture_output=True, timeout=60)
        self.stamps = 0
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with tempfile.TemporaryDirectory(dir=directory) as work:
                    (Path(work) / "query").write_bytes(query)
                    made = subprocess.run(
                        ["openssl", "ts", "-reply", "-config", authority.config,
                         "-queryfile", Path(work) / "query", "-out", Path(work) / "reply"],
                        capture_output=True, timeout=60)
                    reply = (Path(work) / "reply").read_bytes() if made.returncode == 0 else b""
                if not reply:
                    self.send_error(500)
                    return
                authority.stamps += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


class ReleaseTest(NotInstalledTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.keys = Path(tempfile.mkdtemp(dir=rig.buildDir, prefix="e2e-release-keys-"))
        cls.cert, cls.pfx, cls.password = makeCertificate(cls.keys, "assinatura")
        cls.otherCert, _, _ = makeCertificate(cls.keys, "outra")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)
        super().tearDownClass()

    def release(self, out, sign=None, **variables):
        """Runs scripts/release on the tree CTest built, into `out`; `sign`
        sets the two signing variables. Returns the CompletedProcess, with
        stdout and stderr together."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELUNARA_SIGN_")}
        if sign:
            env["VELUNARA_SIGN_PFX"] = str(self.pfx)
            env["VELUNARA_SIGN_PASSWORD_FILE"] = str(self.password)
        env.update(variables)
        env["PATH"] = f"{self.recorders}:{env['PATH']}"
        return subprocess.run(["bash", str(RELEASE), "--build-dir", str(rig.buildDir),
                               "--out", str(out)], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=600)

    def setUp(self):
        super().setUp()
        self.recorders = self.work / "bin"
        self.recorders.mkdir()
        self.commandLines = self.work / "command-lines"
        for tool in ("osslsigncode", "openssl"):
            wrapper = self.recorders / tool
            wrapper.write_text(RECORDER.format(log=self.commandLines, tool=tool))
            wrapper.chmod(0o755)

    def assertSums(self, out):
        self.assertEqual((out / "SHA256SUMS").read_text(), f"{sha256(out / NAME)}  {NAME}\n")
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=out, capture_output=True,
                               text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def verify(self, exe, cert):
        return subprocess.run(["osslsigncode", "verify", "-in", str(exe), "-CAfile", str(cert)],
                              capture_output=True, text=True, timeout=60)

    def testUnsignedReleaseSaysSoAndShipsTheBuild(self):
        out = self.work / "dist"
        done = self.release(out)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("UNSIGNED", done.stdout)
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["SHA256SUMS", NAME])
        self.assertEqual((out / NAME).read_bytes(), rig.connectorExe.read_bytes())
        self.assertSums(out)
        self.assertFalse(self.commandLines.exists(), "nothing was signed")

    def testHalfASigningSetupPublishesNothing(self):
        cases = [
            ("certificate without its password", {"VELUNARA_SIGN_PFX": str(self.pfx)}),
            ("password without a certificate", {"VELUNARA_SIGN_PASSWORD_FILE": str(self.password)}),
            ("time stamp without a certificate",
             {"VELUNARA_SIGN_TIMESTAMP_URL": "http://127.0.0.1:9/tsa"}),
            ("time-stamp certificates without a time stamp",
             {"VELUNARA_SIGN_PFX": str(self.pfx), "VELUNARA_SIGN_PASSWORD_FILE": str(self.password),
              "VELUNARA_SIGN_TSA_CAFILE": str(self.cert)}),
            ("wrong password", {"VELUNARA_SIGN_PFX": str(self.pfx),
                                "VELUNARA_SIGN_PASSWORD_FILE": str(self.keys / "outra.pem")}),
        ]
        for name, variables in cases:
            with self.subTest(name):
                out = self.work / "dist-refused"
                done = self.release(out, **variables)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertFalse((out / NAME).exists() or (out / "SHA256SUMS").exists(),
                                 sorted(out.iterdir()) if out.exists() else None)

    def testTimeStampOnlyWhenAskedForAndVerified(self):
        tsa = TimeStampAuthority(self.work / "tsa")
        self.addCleanup(tsa.close)
        out = self.work / "dist"
        done = self.release(out, sign=True, VELUNARA_SIGN_TIMESTAMP_URL=tsa.url,
                            VELUNARA_SIGN_TSA_CAFILE=str(tsa.cert))
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn(f"signed and time-stamped by {tsa.url}", done.stdout)
        self.assertEqual(tsa.stamps, 1)
        stamped = subprocess.run(["osslsigncode", "verify", "-in", str(out / NAME), "-CAfile",
                                  str(self.cert), "-TSA-CAfile", str(tsa.cert)],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(stamped.returncode, 0, stamped.stdout + stamped.stderr)
        self.assertIn("Timestamp Server Signature verification: ok", stamped.stdout)
        self.assertSums(out)

        # A time stamp that does not verify (its authority is not among the
        # system's) fails the release instead of passing unnoticed.
        refused = self.work / "dist-refused"
        done = self.release(refused, sign=True, VELUNARA_SIGN_TIMESTAMP_URL=tsa.url)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn("the time stamp does not verify", done.stdout)
        self.assertFalse((refused / NAME).exists())

    def testSignedReleaseVerifiesServesAndInstallsAsSigned(self):
        out = self.work / "dist"
        done = self.release(out, sign=True)
        self.assertEqual(done.returncode, 0, done.stdout)
        signed = out / NAME
        self.assertNotIn("UNSIGNED", done.stdout)
        self.assertIn("signed, without a time stamp", done.stdout)
        self.assertNotIn(" -ts ", self.commandLines.read_text())

        # The password reached the tools through its file only.
        lines = self.commandLines.read_text()
        self.assertIn("osslsigncode sign", lines)
        self.assertIn(f"-readpass {self.password}", lines)
        for text in (lines, done.stdout):
            self.assertNotIn(PASSWORD, text)

        # Signed with this certificate, whole, and summed after signing.
        good = self.verify(signed, self.cert)
        self.assertEqual(good.returncode, 0, good.stdout + good.stderr)
        self.assertRegex(good.stdout, r"Message digest algorithm *: *SHA256")
        self.assertNotEqual(self.verify(signed, self.otherCert).returncode, 0)
        self.assertSums(out)

        # A user's check of the download against a build of the same source:
        # without its signature, the file is the build's exe byte for byte.
        stripped = self.work / "sem-assinatura.exe"
        removed = subprocess.run(["osslsigncode", "remove-signature", "-in", str(signed),
                                  "-out", str(stripped)], capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertEqual(stripped.read_bytes(), rig.connectorExe.read_bytes())

        # The signed exe serves under Wine: a request without a token is
        # refused as from a browser that has not paired.
        download = self.work / "Downloads" / NAME
        download.parent.mkdir()
        shutil.copyfile(signed, download)
        conn = rig.startConnector(exe=download)
        answer = rig.request("GET", "/v1/fontes")
        self.assertEqual(answer.status, 401, answer)
        self.assertEqual(answer.json(), NOT_PAIRED)
        self.assertEqual(conn.stop(), 0)

        # Installed from the download, the installed copy is the signed file;
        # running the same download again finds it identical and leaves the
        # running connector alone.
        installer = rig.start(download, name="installer")
        for expected, reply in ((INSTALL_QUESTION, "yes"), (INSTALLED_NOTICE, "ok")):
            box = installer.nextBox(timeout=60)
            self.assertBoxText(box.text, expected)
            box.answer(reply)
        self.assertEqual(installer.wait(60), 0)
        installed = rig.appDir() / NAME
        self.assertEqual(installed.read_bytes(), signed.read_bytes())
        self.assertEqual(self.verify(installed, self.cert).returncode, 0)
        running = connectorPids()
        self.assertEqual(len(running), 1)

        again = rig.start(download, name="installer-again")
        for expected, reply in ((INSTALL_QUESTION, "yes"), (INSTALLED_NOTICE, "ok")):
            box = again.nextBox(timeout=60)
            self.assertBoxText(box.text, expected)
            box.answer(reply)
        self.assertEqual(again.wait(60), 0)
        self.assertEqual(connectorPids(), running, "no stop and no new start: the same bytes")
        rig.waitPortOpen(30)
        self.assertEqual(rig.request("GET", "/v1/fontes").status, 401)


if __name__ == "__main__":
    import unittest
    unittest.main()

#!/usr/bin/env python3
"""GET /v1/fontes against the real Windows exe under Wine, beside nginx
serving the same bytes: for information only, since Wine's sockets are not
Windows' (no goal applies). Called by `scripts/bench --wine`.

The exe serves on its own port, 127.0.0.1:47736, in a Wine prefix of the
build tree (build/windows/wineprefix-bench). The browser key and the catalog
are written into the prefix before the exe starts, so no message box is
needed; the catalog's font files do not exist, so every font is listed as
inactive, which changes nothing in the work of the list route. The port is
machine-wide: the run holds the rig's port lock (rig.takePortLock), as the
end-to-end stories and scripts/run do.
"""
import argparse
import hashlib
import json
import os
import secrets
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
os.environ.setdefault("VELUNARA_WINEPREFIX",
                      str(ROOT / "build" / "windows" / "wineprefix-bench"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(HERE))

import rig  # noqa: E402
import run  # noqa: E402


def key_hash(origin, token):
    return hashlib.sha256(origin.encode() + b"\0" + token.encode()).hexdigest()


def store(fonts, token):
    """The browser key and a catalog of `fonts` entries, as the connector
    stores them."""
    app = rig.appDir()
    cat = rig.catalogDir()
    cat.mkdir(parents=True, exist_ok=True)
    for f in cat.iterdir():
        f.unlink()
    (app / "navegadores.json").write_text(json.dumps([key_hash(run.ORIGIN, token)]))
    entries = {}
    for i in range(fonts):
        fid = f"{0x5eed0000 + i:064x}"
        entries[fid] = {"id": fid, "family": f"Família {fonts - i}", "ext": ".ttf",
                        "menu": f"Menu {i}"}
    (cat / "ativas.json").write_text(json.dumps(entries, ensure_ascii=False), encoding="utf-8")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--seconds", type=int, default=3)
    p.add_argument("--fonts", type=int, nargs="*", default=[0, 1000])
    args = p.parse_args()
    token = secrets.token_hex(32)
    rig.holdPrefix()
    rig.takePortLock()
    rig.ensureDisplay()
    rig.ensureWine()
    port = rig.PORT
    try:
        with tempfile.TemporaryDirectory(prefix="velunara-wine-bench-") as scratch:
            os.chmod(scratch, 0o755)
            for fonts in args.fonts:
                rig.cleanup()
                store(fonts, token)
                exe = rig.startConnector(timeout=120)
                nginx = None
                try:
                    status, headers, body = run.list_answer(port, token)
                    if " 200 " not in status + " ":
                        raise RuntimeError(f"list answered {status}")
                    nginx = run.Nginx(scratch, body, headers)
                    print(f"GET /v1/fontes under Wine, {fonts} fonts: answer {len(body):,} "
                          f"bytes", flush=True)
                    for conns in (1, 10):
                        ours, theirs = [], []
                        for _ in range(args.reps):
                            ours.append(run.wrk(port, token, conns, args.seconds))
                            theirs.append(run.wrk(nginx.port, token, conns, args.seconds))
                        work = f"GET under Wine, {fonts} fonts, {conns} conn."
                        run.report(work + " throughput", "exe", [o[0] for o in ours], "nginx",
                                   [t[0] for t in theirs],
                                   [(o[0], t[0]) for o, t in zip(ours, theirs)], "req/s",
                                   "information", True)
                        run.report(work + " p50", "exe", [o[1] for o in ours], "nginx",
                                   [t[1] for t in theirs],
                                   [(o[1], t[1]) for o, t in zip(ours, theirs)], "us",
                                   "information", False)
                finally:
                    if nginx:
                        nginx.stop()
                    exe.kill()
    finally:
        rig.shutdownWine()
    print()
    print("| work | exe under Wine (median) | nginx (median) | ratio min | ratio median | |")
    print("|---|---|---|---|---|---|")
    for r in run.rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main()

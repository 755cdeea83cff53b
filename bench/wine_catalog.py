#!/usr/bin/env python3
"""Catalog size under Wine: the real exe's start and stop with N fonts stored,
against the floors of the same calls made alone. Called by
`scripts/bench --wine --catalog`.

For each N the catalog is written as N uploads would leave it (N distinct
small TrueType fonts named by their digest, ativas.json, a browser key), in
the prefix build/windows/wineprefix-bench. Then, round after round, in
alternation:

  exe        Velunaria-Conector.exe --serve: the first answer to a list request
             sent as soon as the listener accepts (seconds since the process
             was started; the fonts are registered before the first answer),
             its resident memory then, and the stop: from the stop event's
             signal until no process holds the event (the uninstaller's wait).
  base exe   the same, for an exe of another build (--base-exe), so that two
             builds meet the same machine load.
  floors     bench/font_calls.cpp, alone in one process: the restore's calls
             in today's order (remove then add, font by font: per-font) and in
             two passes (every remove, then every add), each followed by the
             stop's calls (remove all, in the same order).

Every measurement starts in a fresh logon session (a new wineserver), as the
connector does at logon: Wine keeps the fonts a process registered, and its
font cache entries, until the session ends.

The ratios are taken per round (exe / floor of the same round); the table
gives their smallest and median. The uninstaller waits 80 x 125 ms = 10 s for
the stop; the N at which the stop would pass that is estimated from the
largest N measured, the stop's cost growing with the square of N.
"""
import argparse
import hashlib
import json
import math
import os
import re
import secrets
import shutil
import socket
import statistics
import struct
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
os.environ.setdefault("VELUNARA_WINEPREFIX",
                      str(ROOT / "build" / "windows" / "wineprefix-bench"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(HERE))

import rig  # noqa: E402
import run  # noqa: E402

UNINSTALL_WAIT = 80 * 0.125
DIGITS = 6  # family names "Vbench 000001": one name table, patched per font


# ---------------------------------------------------------------- the fonts

def _checksum(data):
    data += b"\0" * (-len(data) % 4)
    return sum(struct.unpack(f">{len(data) // 4}I", data)) & 0xFFFFFFFF


def _tables(font):
    count = struct.unpack_from(">H", font, 4)[0]
    return {font[12 + 16 * i:16 + 16 * i].decode("latin-1"): 12 + 16 * i for i in range(count)}


class FontPool:
    """Distinct small TrueType fonts, made once and kept in the build tree:
    one font built with fontTools, then its names changed for each copy (the
    digits of "Vbench 000001"), with the checksums made right again."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.index_path = self.dir / "index.json"
        self.index = json.loads(self.index_path.read_text()) if self.index_path.exists() else []

    def _template(self):
        import make_font  # fontTools, through Debian's python3
        path = self.dir / "template.ttf"
        if not path.exists():
            family = "Vbench " + "0" * DIGITS
            make_font.buildFont(str(path), family, family + " Regular", False)
        return path.read_bytes()

    def ensure(self, n):
        if len(self.index) >= n:
            return
        template = bytearray(self._template())
        tables = _tables(template)
        name_rec = tables["name"]
        name_off, name_len = struct.unpack_from(">II", template, name_rec + 8)
        head_off = struct.unpack_from(">I", template, tables["head"] + 8)[0]
        zeros = "0" * DIGITS
        name = bytes(template[name_off:name_off + name_len])
        spots = [(m.start(), False) for m in re.finditer(zeros.encode("ascii"), name)]
        spots += [(m.start(), True) for m in re.finditer(zeros.encode("utf-16-be"), name)]
        spots = [(s, wide) for s, wide in spots
                 if not any(s2 < s < s2 + (2 * DIGITS if w2 else DIGITS) for s2, w2 in spots)]
        if not spots:
            raise RuntimeError("the template's name table does not hold the digits")
        for i in range(len(self.index), n):
            digits = f"{i + 1:0{DIGITS}d}"
            font = bytearray(template)
            for spot, wide in spots:
                text = digits.encode("utf-16-be" if wide else "ascii")
                font[name_off + spot:name_off + spot + len(text)] = text
            struct.pack_into(">I", font, name_rec + 4,
                             _checksum(bytes(font[name_off:name_off + name_len])))
            struct.pack_into(">I", font, head_off + 8, 0)
            struct.pack_into(">I", font, head_off + 8, (0xB1B0AFBA - _checksum(bytes(font))) & 0xFFFFFFFF)
            fid = hashlib.sha256(font).hexdigest()
            (self.dir / f"{fid}.ttf").write_bytes(font)
            self.index.append({"id": fid, "family": f"Vbench {digits} Regular",
                               "menu": f"Vbench {digits}"})
        self.index_path.write_text(json.dumps(self.index))

    def store(self, n, catalog):
        """Writes the catalog directory as n uploads leave it."""
        self.ensure(n)
        if catalog.exists():
            shutil.rmtree(catalog)
        catalog.mkdir(parents=True)
        entries = {}
        for rec in self.index[:n]:
            src, dst = self.dir / f"{rec['id']}.ttf", catalog / f"{rec['id']}.ttf"
            try:
                os.link(src, dst)
            except OSError:
                shutil.copyfile(src, dst)
            entries[rec["id"]] = {"id": rec["id"], "family": rec["family"], "ext": ".ttf",
                                  "menu": rec["menu"]}
        (catalog / "ativas.json").write_text(json.dumps(entries, ensure_ascii=False),
                                             encoding="utf-8")


# ---------------------------------------------------------------- measurements

def fresh_session():
    """A new logon session: no font registered, no font cache entry."""
    rig.shutdownWine()
    rig.ensureWine()
    rig.runTool("connector_present")  # the session's services are up and settled
    time.sleep(0.5)


def rss_kib(pid):
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key = line.split(":")[0]
                if key in ("VmRSS", "VmHWM"):
                    out[key] = int(line.split()[1])
    except OSError:
        pass
    return out


def first_answer(token, t0, limit):
    """Sends a list request as soon as the listener accepts; returns (seconds
    to the accepted connection, seconds to the answer, number of fonts
    listed active), both since t0."""
    head = "".join(f"{k}: {v}\r\n" for k, v in run.request_headers(token))
    raw = f"GET /v1/fontes HTTP/1.1\r\n{head}\r\n".encode()
    while True:
        if time.monotonic() - t0 > limit:
            raise RuntimeError(f"the connector did not accept within {limit} s")
        try:
            s = socket.create_connection(("127.0.0.1", rig.PORT), timeout=limit)
            break
        except OSError:
            time.sleep(0.01)
    bound = time.monotonic() - t0
    with s:
        s.sendall(raw)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed early")
            data += chunk
        answered = time.monotonic() - t0
        head_text, body = data.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"(?i)content-length: *(\d+)", head_text).group(1))
        while len(body) < length:
            chunk = s.recv(1 << 20)
            if not chunk:
                raise RuntimeError("connection closed early")
            body += chunk
    if b" 200 " not in head_text.split(b"\r\n")[0] + b" ":
        raise RuntimeError(f"the list answered {head_text[:40]!r}")
    active = sum(1 for f in json.loads(body)["fonts"] if f["active"])
    return bound, answered, active


def measure_exe(exe, token, n, limit):
    fresh_session()
    rig.ensurePortFree()
    t0 = time.monotonic()
    proc = rig.start(exe, "--serve", name="connector")
    try:
        bound, answered, active = first_answer(token, t0, limit)
        mem = rss_kib(proc.pid)
        if active != n:
            raise RuntimeError(f"{active} of {n} fonts active after the start")
        stop = tool_figures("stop", timeout=limit + 60)["stop"]
        proc.wait(60)
    finally:
        proc.kill()
    return {"bound": bound, "answer": answered, "stop": stop,
            "rss": mem.get("VmRSS", 0), "hwm": mem.get("VmHWM", 0)}


def measure_floor(order, catalog, n, limit):
    fresh_session()
    fig = tool_figures("floor", order, rig.windowsPath(catalog), timeout=2 * limit + 60)
    if fig["added"] != n or fig["removed"] != n:
        raise RuntimeError(f"floor {order}: {fig}")
    return fig


def tool_figures(*args, timeout):
    proc = rig.start(rig.tool("font_calls"), *args, name="font_calls")
    try:
        code = proc.wait(timeout)
    finally:
        proc.kill()
    if code != 0:
        raise RuntimeError(f"font_calls {' '.join(map(str, args))}: exit code {code}\n"
                           f"{proc.stderr()[-2000:]}")
    figures = {}
    for line in proc.stdout().splitlines():
        key, _, value = line.partition(" ")
        figures[key] = float(value) if "." in value else int(value)
    return figures


# ---------------------------------------------------------------- report

def mid(values):
    return statistics.median(values)


def ratio(pairs):
    r = sorted(a / b for a, b in pairs)
    return r[0], mid(r)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--fonts", type=int, nargs="*", default=[1000, 5000, 10000],
                   help="catalog sizes (20000 on request)")
    p.add_argument("--rounds", type=int, default=3, help="alternated rounds per size")
    p.add_argument("--base-exe", help="the exe of another build, alternated with this one")
    p.add_argument("--smoke", action="store_true", help="one tiny round, no timing claims")
    args = p.parse_args()
    if args.smoke:
        args.fonts, args.rounds = [20], 1
    token = secrets.token_hex(32)
    rig.holdPrefix()
    rig.takePortLock()
    rig.ensureDisplay()
    rig.ensureWine()
    pool = FontPool(rig.buildDir / "bench-fonts")
    exes = [("exe", rig.connectorExe)]
    if args.base_exe:
        exes.append(("base exe", Path(args.base_exe)))
    rows = []
    fits = []
    try:
        for n in args.fonts:
            limit = 120 + n * 0.05  # a bound on any one measurement
            t = time.monotonic()
            pool.store(n, rig.catalogDir())
            (rig.appDir() / "navegadores.json").write_text(
                json.dumps([hashlib.sha256(run.ORIGIN.encode() + b"\0" + token.encode()).hexdigest()]))
            print(f"catalog of {n} fonts written ({time.monotonic() - t:.1f} s)", flush=True)
            got = {name: [] for name, _ in exes}
            got["per-font"], got["two-pass"] = [], []
            for r in range(args.rounds):
                for name, exe in exes:
                    got[name].append(measure_exe(exe, token, n, limit))
                    m = got[name][-1]
                    print(f"  {n} fonts, round {r + 1}, {name}: bound {m['bound']:.2f} s, first "
                          f"answer {m['answer']:.2f} s, stop {m['stop']:.2f} s, "
                          f"memory {m['rss'] / 1024:.1f} MiB", flush=True)
                for order in ("per-font", "two-pass"):
                    got[order].append(measure_floor(order, rig.catalogDir(), n, limit))
                    m = got[order][-1]
                    print(f"  {n} fonts, round {r + 1}, floor {order}: restore "
                          f"{m['restore']:.2f} s, then remove all {m['stop']:.2f} s", flush=True)
            per, two = got["per-font"], got["two-pass"]
            for name, _ in exes:
                e = got[name]
                lo_a, med_a = ratio([(x["answer"], f["restore"]) for x, f in zip(e, per)])
                lo_s, med_s = ratio([(x["stop"], f["stop"]) for x, f in zip(e, per)])
                lo_s2, med_s2 = ratio([(x["stop"], f["stop"]) for x, f in zip(e, two)])
                rows.append((n, name, mid([x["answer"] for x in e]), lo_a, med_a,
                             mid([x["stop"] for x in e]), lo_s, med_s, lo_s2, med_s2,
                             mid([x["rss"] for x in e]) / 1024))
            rows.append((n, "floors", mid([f["restore"] for f in per]),
                         mid([f["restore"] for f in two]),
                         mid([f["stop"] for f in per]), mid([f["stop"] for f in two])))
            fits.append((n, mid([x["stop"] for x in got["exe"]]),
                         mid([f["stop"] for f in per])))
    finally:
        rig.shutdownWine()

    print()
    print("| fonts | build | first answer (median) | ÷ per-font floor (min, median) | "
          "stop (median) | ÷ remove-all floor after per-font (min, median) | "
          "÷ after two-pass (min, median) | memory (median) |")
    print("|---|---|---|---|---|---|---|---|")
    for row in rows:
        if row[1] == "floors":
            continue
        n, name, ans, lo_a, med_a, stop, lo_s, med_s, lo_s2, med_s2, mem = row
        print(f"| {n:,} | {name} | {ans:.2f} s | {lo_a:.2f}, {med_a:.2f} | {stop:.2f} s | "
              f"{lo_s:.2f}, {med_s:.2f} | {lo_s2:.2f}, {med_s2:.2f} | {mem:.1f} MiB |")
    print()
    print("| fonts | floor: restore per-font | restore two-pass | remove all after per-font | "
          "after two-pass |")
    print("|---|---|---|---|---|")
    for row in rows:
        if row[1] != "floors":
            continue
        n, _, rp, rt, sp, st = row
        print(f"| {n:,} | {rp:.2f} s | {rt:.2f} s | {sp:.2f} s | {st:.2f} s |")
    print()
    if fits and not args.smoke:
        n, stop, floor = max(fits)
        for label, s in (("the exe's stop", stop), ("the remove-all floor", floor)):
            if s > 0:
                print(f"{label} passes the uninstaller's {UNINSTALL_WAIT:.0f} s at about "
                      f"{n * math.sqrt(UNINSTALL_WAIT / s):,.0f} fonts (from {s:.2f} s at {n:,}, "
                      f"growing with the square of the number of fonts)")
    if args.smoke:
        print("\n(smoke run: sizes too small for the figures to mean anything)")


if __name__ == "__main__":
    main()

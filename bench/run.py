#!/usr/bin/env python3
"""Runs the benchmark comparisons side by side and prints a table of ratios.

Each comparison alternates its two sides (A B A B ...), so both meet the same
machine load; a ratio is taken per pair, and the table gives the smallest and
the median. Called by scripts/bench, which builds the program first.

  GET /v1/fontes   the connector (bench program, real core, no-op font
                   driver) against nginx with one worker serving the same
                   answer bytes with the same headers; load from wrk over
                   keep-alive connections. With --base-exe, the bench program
                   of an earlier build takes its turn between the two
                   (connector, base, nginx, connector, ...), and the table
                   adds the connector's ratios to it.
  uploads          the connector's upload route against the floor: one pass
                   over the body in 256 KiB reads, written, hashed, fsync'd.
  fill             an empty catalog filled with small fonts, one upload after
                   the other: the time of each tenth shows how a change's
                   cost grows with the catalog.
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ORIGIN = "https://velunara.com.br"
HOST = "127.0.0.1:47736"  # what the gate wants to read; the port is another
HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    # Below Linux's ephemeral range, so no client socket can hold it.
    for port in range(20000 + os.getpid() % 5000, 32000):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free port")


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Server:
    """A role of the bench program, serving until its stdin closes."""

    def __init__(self, exe, *args):
        self.proc = subprocess.Popen([exe, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            raise RuntimeError(f"{args[0]} did not start")
        self.port = int(line[1])

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def exchange(port, raw):
    """Sends one request and returns (status line, headers list, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(raw)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed early")
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = [tuple(x.split(": ", 1)) for x in lines[1:]]
        length = int(next(v for k, v in headers if k.lower() == "content-length"))
        while len(body) < length:
            chunk = s.recv(1 << 20)
            if not chunk:
                raise RuntimeError("connection closed early")
            body += chunk
        return lines[0], headers, body


def request_headers(token):
    h = [("Host", HOST), ("Origin", ORIGIN), ("X-Letravento", "1")]
    if token:
        h.append(("Authorization", "Bearer " + token))
    return h


def pair(port):
    head = "".join(f"{k}: {v}\r\n" for k, v in request_headers(None))
    status, _, body = exchange(port, (f"POST /v1/conectar HTTP/1.1\r\n{head}"
                                      "Content-Length: 0\r\n\r\n").encode())
    if " 200 " not in status + " ":
        raise RuntimeError(f"pairing answered {status}")
    return json.loads(body)["token"]


def list_answer(port, token):
    head = "".join(f"{k}: {v}\r\n" for k, v in request_headers(token))
    return exchange(port, f"GET /v1/fontes HTTP/1.1\r\n{head}\r\n".encode())


class Nginx:
    def __init__(self, scratch, body, headers):
        self.dir = os.path.join(scratch, "nginx")
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        body_path = os.path.join(self.dir, "answer.json")
        with open(body_path, "wb") as f:
            f.write(body)
        self.port = free_port()
        own = {"date", "content-length", "content-type", "connection"}
        adds = "\n".join(f'      add_header {k} "{v}" always;' for k, v in headers
                         if k.lower() not in own)
        content_type = next(v for k, v in headers if k.lower() == "content-type")
        with open(os.path.join(HERE, "nginx.conf")) as f:
            conf = f.read()
        conf = (conf.replace("@PORT@", str(self.port)).replace("@BODY@", body_path)
                .replace("@CONTENT_TYPE@", content_type).replace("@HEADERS@", adds))
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(conf)
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.proc = subprocess.Popen([nginx, "-p", self.dir + "/", "-c", "nginx.conf"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        with open(os.path.join(self.dir, "error.log")) as f:
            raise RuntimeError("nginx did not start: " + f.read())

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def wrk(port, token, conns, seconds, extra=()):
    cmd = ["wrk", "-t1", f"-c{conns}", f"-d{seconds}s", "--latency"]
    for k, v in [*request_headers(token), *extra]:
        cmd += ["-H", f"{k}: {v}"]
    cmd.append(f"http://127.0.0.1:{port}/v1/fontes")
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError("wrk saw errors:\n" + out)
    rps = p50 = None
    for line in out.splitlines():
        parts = line.split()
        if line.startswith("Requests/sec:"):
            rps = float(parts[1])
        elif len(parts) == 2 and parts[0] == "50%":
            p50 = to_us(parts[1])
    if rps is None or p50 is None:
        raise RuntimeError("cannot read wrk's output:\n" + out)
    return rps, p50


def to_us(text):
    for unit, factor in (("us", 1), ("ms", 1e3), ("s", 1e6)):
        if text.endswith(unit):
            return float(text[: -len(unit)]) * factor
    raise ValueError(text)


def ratios(pairs):
    r = sorted(a / b for a, b in pairs)
    return r[0], statistics.median(r)


rows = []


def report(work, a_name, a_vals, b_name, b_vals, pairs, unit, goal, higher_better):
    lo, med = ratios(pairs)
    rows.append((work, f"{a_name} {fmt(statistics.median(a_vals), unit)}",
                 f"{b_name} {fmt(statistics.median(b_vals), unit)}", f"{lo:.2f}", f"{med:.2f}",
                 goal))
    print(f"  {work}: ratio min {lo:.2f}, median {med:.2f} ({goal})", flush=True)


def fmt(v, unit):
    if unit == "req/s":
        return f"{v:,.0f} req/s"
    if unit == "us":
        return f"{v:,.0f} µs"
    if unit == "s":
        return f"{v * 1000:,.1f} ms"
    return f"{v}"


def bench_get(args, scratch, fonts):
    server = Server(args.exe, "serve", os.path.join(scratch, f"get-{fonts}"), str(fonts))
    base = nginx = None
    try:
        token = pair(server.port)
        status, headers, body = list_answer(server.port, token)
        if " 200 " not in status + " ":
            raise RuntimeError(f"list answered {status}")
        nginx = Nginx(scratch, body, headers)
        nstatus, nheaders, nbody = list_answer(nginx.port, token)
        if nbody != body:
            raise RuntimeError(f"nginx serves other bytes: {nstatus}")
        if args.base_exe:
            base = Server(args.base_exe, "serve", os.path.join(scratch, f"base-get-{fonts}"),
                          str(fonts))
            base_token = pair(base.port)
            if list_answer(base.port, base_token)[2] != body:
                raise RuntimeError("the base build serves other bytes")
        head_bytes = lambda hs: sum(len(k) + len(v) + 4 for k, v in hs)
        print(f"GET /v1/fontes, {fonts} fonts: answer {len(body):,} bytes; header bytes "
              f"connector {head_bytes(headers)}, nginx {head_bytes(nheaders)}", flush=True)
        if args.verbose:
            print("  connector:", headers, "\n  nginx:", nheaders)
        for conns in (1, 10):
            rss0 = rss_kib(server.proc.pid)
            ours, theirs, before = [], [], []
            for _ in range(args.reps):
                ours.append(wrk(server.port, token, conns, args.seconds))
                if base:
                    before.append(wrk(base.port, base_token, conns, args.seconds))
                theirs.append(wrk(nginx.port, token, conns, args.seconds))
            rss1 = rss_kib(server.proc.pid)
            work = f"GET, {fonts} fonts, {conns} conn."
            report(work + " throughput", "connector", [o[0] for o in ours], "nginx",
                   [t[0] for t in theirs], [(o[0], t[0]) for o, t in zip(ours, theirs)],
                   "req/s", "goal >= 1.0", True)
            report(work + " p50", "connector", [o[1] for o in ours], "nginx",
                   [t[1] for t in theirs], [(o[1], t[1]) for o, t in zip(ours, theirs)],
                   "us", "goal <= 1.2", False)
            if base:
                report(work + " throughput, against the base", "connector",
                       [o[0] for o in ours], "base", [b[0] for b in before],
                       [(o[0], b[0]) for o, b in zip(ours, before)], "req/s", "goal >= 0.95",
                       True)
                report(work + " p50, against the base", "connector", [o[1] for o in ours],
                       "base", [b[1] for b in before], [(o[1], b[1]) for o, b in zip(ours, before)],
                       "us", "goal <= 1.05", False)
            print(f"  server memory {rss0 / 1024:.1f} -> {rss1 / 1024:.1f} MiB over the runs",
                  flush=True)
    finally:
        for s in (nginx, base):
            if s:
                s.stop()
        server.stop()


def upload(exe, port, size, seed, token):
    out = subprocess.run([exe, "upload", str(port), str(size), str(seed), token],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return float(out.stdout)


def bench_upload(args, scratch, fonts, size, reps, goal, label):
    server = Server(args.exe, "serve", os.path.join(scratch, f"up-{fonts}-{size}"), str(fonts))
    floor = Server(args.exe, "floor", os.path.join(scratch, f"floor-{size}"))
    try:
        token = pair(server.port)
        # One of each first, unmeasured: files, caches and threads warm up.
        upload(args.exe, server.port, size, 999999, token)
        upload(args.exe, floor.port, size, 999999, token)
        ours, theirs, rise = [], [], 0
        for i in range(reps):
            pid = server.proc.pid
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")  # restarts the peak (VmHWM) from the current size
            before = rss_kib(pid)
            ours.append(upload(args.exe, server.port, size, i, token))
            rise = max(rise, rss_kib(pid, "VmHWM") - before)
            theirs.append(upload(args.exe, floor.port, size, i, token))
        report(label, "connector", ours, "floor", theirs, list(zip(ours, theirs)), "s", goal,
               False)
        print(f"  server memory rise during an upload: at most {rise / 1024:.1f} MiB", flush=True)
        rows[-1] = rows[-1][:5] + (rows[-1][5] + f"; memory rise {rise / 1024:.1f} MiB",)
    finally:
        floor.stop()
        server.stop()


def bench_fill(args, scratch, count):
    """Fills an empty catalog with `count` small fonts; linear growth means
    each tenth of the uploads takes about as long as the first."""
    server = Server(args.exe, "serve", os.path.join(scratch, f"fill-{count}"), "0")
    try:
        token = pair(server.port)
        out = subprocess.run([args.exe, "fill", str(server.port), str(count), token],
                             capture_output=True, text=True, timeout=3600)
        if out.returncode != 0:
            raise RuntimeError(out.stderr)
        tenths = [float(x) for x in out.stdout.split()]
        # Two tenths at each end, so one slow moment weighs less.
        k = 2 if len(tenths) >= 4 else 1
        first, last = sum(tenths[:k]) / k, sum(tenths[-k:]) / k
        print(f"fill {count} fonts: {sum(tenths):.1f} s in all; each tenth (s): "
              + " ".join(f"{t:.2f}" for t in tenths), flush=True)
        rows.append((f"fill {count} fonts, last two tenths / first two",
                     f"connector {sum(tenths):.1f} s in all", "—", f"{last / first:.2f}",
                     f"{last / first:.2f}", "linear: close to 1 (quadratic: 9)"))
    finally:
        server.stop()


def bench_peer(args, scratch, held):
    """What looking up each connection's client costs: the lookup alone, with
    `held` idle connections adding rows to the system's table, then the same
    server with and without the lookup, alternated, on a new connection per
    request (the worst case: one lookup per request) and on kept-alive
    connections (what browsers do: one lookup per connection)."""
    holder = subprocess.Popen([args.exe, "hold", str(held)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    on = off = None
    try:
        if not holder.stdout.readline().startswith("ready"):
            raise RuntimeError("hold did not start")
        calls = 20 if args.smoke else 500
        out = subprocess.run([args.exe, "lookup", str(calls)], capture_output=True, text=True,
                             timeout=600)
        if out.returncode != 0:
            raise RuntimeError(out.stderr)
        us, table = out.stdout.split()
        print(f"client lookup: {float(us):,.0f} µs each with {int(table):,} rows in /proc/net/tcp",
              flush=True)
        rows.append((f"client lookup, {int(table):,} rows in the table", f"{float(us):,.0f} µs",
                     "—", "—", "—", "once per connection, in rounds on the lookups' thread"))
        on = Server(args.exe, "serve", os.path.join(scratch, "peer-on"), "0")
        off = Server(args.exe, "serve", os.path.join(scratch, "peer-off"), "0", "no-peer-check")
        tokens = {on: pair(on.port), off: pair(off.port)}
        for label, conns, extra in (("new connection per request", 1, [("Connection", "close")]),
                                    ("kept alive", 10, [])):
            ours, theirs = [], []
            for _ in range(args.reps):
                ours.append(wrk(on.port, tokens[on], conns, args.seconds, extra))
                theirs.append(wrk(off.port, tokens[off], conns, args.seconds, extra))
            work = f"GET, {label}, {conns} conn., lookup on / off"
            report(work + " throughput", "lookup on", [o[0] for o in ours], "lookup off",
                   [t[0] for t in theirs], [(o[0], t[0]) for o, t in zip(ours, theirs)],
                   "req/s", "measured", True)
            report(work + " p50", "lookup on", [o[1] for o in ours], "lookup off",
                   [t[1] for t in theirs], [(o[1], t[1]) for o, t in zip(ours, theirs)],
                   "us", "measured", False)
    finally:
        for s in (on, off):
            if s:
                s.stop()
        holder.stdin.close()
        try:
            holder.wait(10)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--exe", required=True)
    p.add_argument("--smoke", action="store_true", help="one tiny round, no timing claims")
    p.add_argument("--reps", type=int, default=5, help="pairs of runs per comparison")
    p.add_argument("--seconds", type=int, default=3, help="length of one wrk run")
    p.add_argument("--verbose", action="store_true", help="show both servers' headers")
    p.add_argument("--only", choices=("get", "upload", "peer"),
                   help="run one kind of comparison")
    p.add_argument("--base-exe",
                   help="the bench program of an earlier build: its GET runs alternate with "
                        "this one's, and the table adds their ratios")
    p.add_argument("--held", type=int, default=2500,
                   help="idle connections held during the client lookup's measurement")
    args = p.parse_args()
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit(f"bench: {tool} is missing (scripts/bootstrap installs it)")
    font_counts = (0, 1000, 5000)
    big, small_fonts, small_reps = 128 << 20, 5000, 20
    if args.smoke:
        args.reps, args.seconds = 1, 1
        font_counts, big, small_fonts, small_reps = (0, 10), 1 << 20, 10, 2
    with tempfile.TemporaryDirectory(prefix="velunara-bench-") as scratch:
        # nginx's worker may run as another user (nobody, when started by root).
        os.chmod(scratch, 0o755)
        if args.only in (None, "get"):
            for n in font_counts:
                bench_get(args, scratch, n)
        if args.only in (None, "peer"):
            bench_peer(args, scratch, 50 if args.smoke else args.held)
        if args.only in (None, "upload"):
            bench_upload(args, scratch, 0, big, args.reps, "goal <= 1.2, memory <= 32 MiB",
                         f"upload {big >> 20} MiB")
            bench_upload(args, scratch, small_fonts, 100 * 1024, small_reps, "goal <= 3",
                         f"upload 100 KiB, {small_fonts} fonts stored")
            bench_fill(args, scratch, small_fonts)
    print()
    print("| work | connector (median) | reference (median) | ratio min | ratio median | goal |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    if args.smoke:
        print("\n(smoke run: sizes and durations too small for the figures to mean anything)")


if __name__ == "__main__":
    main()

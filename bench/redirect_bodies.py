#!/usr/bin/env python3
"""Storage calls answered by a redirect with an odd head or body, this build beside others.

  bench/redirect_bodies.py <program> [--before NAME=PROGRAM]... [--rounds R]
                           [--delay-ms D] [--only TEXT]...

An origin of this script's own (plain HTTP/1.1, through bench/latency_relay.py
adding D ms (10) each way) answers every bucket call on /admin/buckets...
with a redirect to the same target under /moved, which it answers with a
bucket. The redirects (cases):
  short        307, a body of 5 bytes, as servers send with one;
  page-16k     307, a page of 16 KiB, sent at once (past the 2 KiB a
               redirect's body is read to: its connection is not reused);
  long-slow    307, a body of 20 MiB sent at 4 MiB/s;
  endless      307, a chunked body that never ends, at 4 MiB/s;
  closed-short 307, Content-Length 500, 62 bytes, then the close;
  bad-gzip     307, Content-Encoding gzip over bytes that are not gzip;
  empty-loc    302 with an empty Location and the body "moved": no redirect,
               the reply (no JSON: every call must fail, status 1).
Each call is a process (`<program> qorb bucket get|create|delete ...
--timeout 20s`), GET, POST and DELETE in turn; the sides take turns call by
call, the first side changing each round. Per case, method and side: the
calls that ended as they must (status 0 and the bucket; for empty-loc
status 1), the median seconds, and the median ratio of this build to each
other side (round by round). Ends with `uptime`.
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

from peer_matrix import sides_of

HERE = os.path.dirname(os.path.abspath(__file__))
RATE = 4 << 20  # bytes per second of the slow bodies
CASES = ["short", "page-16k", "long-slow", "endless", "closed-short", "bad-gzip", "empty-loc"]
METHODS = {"GET": ["bucket", "get", "b1"], "POST": ["bucket", "create", "b1"], "DELETE": ["bucket", "delete", "b1"]}


def send_slowly(c, total):
    """`total` bytes of "m" (None: without end, chunked) at RATE; stops when the client has gone."""
    piece = b"m" * (RATE // 20)
    sent = 0
    while total is None or sent < total:
        data = piece if total is None else piece[: total - sent]
        frame = b"%x\r\n%s\r\n" % (len(data), data) if total is None else data
        try:
            c.sendall(frame)
        except OSError:
            return
        sent += len(data)
        time.sleep(0.05)


class Origin:
    """The storage origin: one thread per connection, keep-alive, the case's redirect on /admin/..."""

    def __init__(self, case):
        self.case = case
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            c, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    data = c.recv(65536)
                    if not data:
                        return
                    buf += data
                head, buf = buf.split(b"\r\n\r\n", 1)
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(buf) < length:
                    buf += c.recv(65536)
                buf = buf[length:]
                target = head.split(b" ")[1]
                if target.startswith(b"/moved/"):
                    body = b'{"name":"b1"}'
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                              % (len(body), body))
                    continue
                if not self.redirect(c, b"/moved" + target):
                    return
        except OSError:
            return
        finally:
            c.close()

    def redirect(self, c, to):
        """Sends the case's redirect; False when the connection is done with."""
        head = b"HTTP/1.1 307 Temporary Redirect\r\nLocation: %s\r\n" % to
        if self.case == "short":
            c.sendall(head + b"Content-Length: 5\r\n\r\nmoved")
            return True
        if self.case == "page-16k":
            c.sendall(head + b"Content-Length: 16384\r\n\r\n" + b"m" * 16384)
            return True
        if self.case == "long-slow":
            c.sendall(head + b"Content-Length: %d\r\n\r\n" % (20 << 20))
            send_slowly(c, 20 << 20)
            return True
        if self.case == "endless":
            c.sendall(head + b"Transfer-Encoding: chunked\r\n\r\n")
            send_slowly(c, None)
            return False
        if self.case == "closed-short":
            c.sendall(head + b"Content-Length: 500\r\n\r\n" + b"m" * 62)
            return False
        if self.case == "bad-gzip":
            c.sendall(head + b"Content-Encoding: gzip\r\nContent-Length: 5\r\n\r\nmoved")
            return True
        c.sendall(b"HTTP/1.1 302 Found\r\nLocation: \r\nContent-Length: 5\r\n\r\nmoved")
        return True


def relay(port, delay_ms):
    p = subprocess.Popen([sys.executable, os.path.join(HERE, "latency_relay.py"), str(port),
                          "--delay-ms", str(delay_ms)], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    line = p.stdout.readline().split()
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
    return p, int(line[1])


def call(program, port, method, home):
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "QORB_API_ENDPOINT": f"http://127.0.0.1:{port}",
           "QORB_TOKEN": "t", "TZ": "UTC"}
    start = time.monotonic()
    r = subprocess.run([program, "qorb", *METHODS[method], "--timeout", "20s"], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    took = time.monotonic() - start
    return took, r.returncode, r.stderr.decode(errors="replace") + r.stdout.decode(errors="replace")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program")
    ap.add_argument("--before", action="append", default=[], metavar="NAME=PROGRAM")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--delay-ms", type=float, default=10.0)
    ap.add_argument("--only", action="append", default=[])
    args = ap.parse_args()
    sides = sides_of(args.program, args.before)
    names = list(sides)
    home = os.path.join("/tmp", f"redirect-bodies-{os.getpid()}")
    os.makedirs(home, exist_ok=True)
    print(f"{args.rounds} rounds, {args.delay_ms:g} ms each way; per side: calls as they must end / all, "
          "median s; ratio: median of this build / the side, round by round")
    print(f"{'case':13} {'method':6} " + " ".join(f"{n[:14]:>22}" for n in names) +
          "".join(f" {'/' + n[:10]:>12}" for n in names[1:]))
    for case in CASES:
        for method in METHODS:
            if any(t not in f"{case} {method}" for t in args.only):
                continue
            origins = {n: Origin(case) for n in names}
            relays = {n: relay(origins[n].port, args.delay_ms) for n in names}
            took = {n: [] for n in names}
            good = {n: 0 for n in names}
            first = {}
            for r in range(args.rounds):
                order = names[r % len(names):] + names[: r % len(names)]
                for n in order:
                    t, status, out = call(sides[n], relays[n][1], method, home)
                    took[n].append(t)
                    ok = status == 1 if case == "empty-loc" else status == 0 and "error" not in out.lower()
                    good[n] += ok
                    if not ok and n not in first:
                        first[n] = out.strip().splitlines()[-1] if out.strip() else f"status {status}"
            for p, _ in relays.values():
                p.terminate()
            cells = [f"{good[n]}/{args.rounds} {statistics.median(took[n]):8.3f}" for n in names]
            ratios = [statistics.median(a / b for a, b in zip(took[names[0]], took[n])) for n in names[1:]]
            print(f"{case:13} {method:6} " + " ".join(f"{c:>22}" for c in cells) +
                  "".join(f" {x:12.2f}" for x in ratios))
            for n, line in first.items():
                print(f"    {n}: {line[:150]}")
            sys.stdout.flush()
    print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()

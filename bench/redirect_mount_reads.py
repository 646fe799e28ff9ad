#!/usr/bin/env python3
"""Reads through the FUSE bucket mount of an object whose GET is redirected to another origin, this build
beside others.

  bench/redirect_mount_reads.py <program> [--before NAME=PROGRAM]... [--reads N] [--rounds R]
                                [--sizes KIB,...] [--object-mib M] [--page-bytes P]
                                [--delay-ms D] [--rate B] [--direct] [--sent-as WAY]

Each side has two origins of this script's own (HTTP/1.1, plain, keep-alive),
each through its own bench/latency_relay.py adding D ms (10) each way (and
with --rate B, a link of B bytes a second each way) and counting the
connections it accepts:
  A  (the endpoint, 127.0.0.1) answers the bucket's listing
     (/b1/objects) and lookups (/b1/objects/k1/info) and every GET of the
     object (/b1/k1) with `307 Temporary Redirect`, Location the same path
     on B, and a page of P bytes (171: nginx's own 307 page);
  B  (127.0.0.2, another port) serves the object's bytes (M MiB, 64), a
     Range as 206 with its Content-Range.
Each side's program mounts bucket b1 (`<program> qorb mount-daemon -- b1
<dir> fuse`, the daemon `qorb mount b1 <dir>` starts, run here so that its
process and standard error are the benchmark's own) with a HOME of its own
whose settings name A and a token. The reads: N (385) preads, of the sizes
given in turn (128,256,512,1024 KiB), at offsets 4 KiB-aligned drawn with a
fixed seed, every byte checked; in R (5) rounds, each round N/R reads from
one open of the file per side (the open's lookup goes to A); the sides take
turns round by round, the first side changing each round, every side
reading the same offsets in a round. --direct: each program is also a side
"NAME direct" whose A serves the bytes itself (no redirect, no B), for the
floor.

--sent-as: how A sends its 307 and page: `once` (the default: in one
write), `flights` (the head and the page's first 14 KiB, the rest a round
trip, 2 D, later: a new connection's first flight under TCP slow start;
use a page of more than 14 KiB), `nagle` (the head and the page in two
writes, without TCP_NODELAY: Nagle holds the page until the head is
acknowledged, a delayed acknowledgement).

Per side: reads that came back whole and right / all, MiB/s (bytes / the
time of the reads), the requests A received (object GETs, each answered
with the redirect, and the rest: lookups and listings), the object GETs
served (B's; A's on a direct side), GETs at A per GET at B, the
connections each relay accepted; then, per side beside this build, the
median over rounds of the ratio of read times (this build / the side) and
the ratios of A's requests and of each origin's connections; each side's
first failed read. A read of the mount may reach the daemon as more than
one request (the kernel's largest FUSE read), so GETs outnumber reads.
Ends with `uptime`. Needs /dev/fuse and root (or fusermount3). Two
programs with --direct, the defaults: 2 minutes.
"""
import argparse
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http import HTTPStatus
from lib.mounts import end_mount, mounted, start_daemon  # noqa: E402
from lib.servers import ThreadedServer  # noqa: E402
from lib.peers import object_reply  # noqa: E402
from lib.relays import HostRelay  # noqa: E402
from lib.sides import sides_of  # noqa: E402
from lib.wire import read_request_head  # noqa: E402


HERE = os.path.dirname(os.path.abspath(__file__))
HOSTS = {"A": "127.0.0.1", "B": "127.0.0.2"}
TOKEN = "bench-token"
ALIGN = 4096
SEED = 385
MOUNT_LIMIT_S = 20  # a mount that has not appeared by then failed
ROUND_LIMIT_S = 300  # a round of reads that takes longer has hung: the benchmark fails
LAST_MODIFIED = 1700000000


def nginx_page(status, reason, size):
    """nginx's own page for a redirect (171 bytes for 307), or `size` bytes of one when given."""
    title = f"{status} {reason}"
    page = (f"<html>\r\n<head><title>{title}</title></head>\r\n<body>\r\n<center><h1>{title}</h1></center>\r\n"
            "<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n").encode()
    if size is None:
        return page
    return (page * (size // len(page) + 1))[:size]


class Origin(ThreadedServer):
    """One origin (A or B) of one side: one thread per connection, keep-alive; counts what it received."""

    def __init__(self, role, data, page, direct, sent_as="once", round_trip=0.0):
        self.role, self.data, self.page, self.direct = role, data, page, direct
        self.sent_as, self.round_trip = sent_as, round_trip
        self.to = None  # A: the URL of the object on B
        self.lock = threading.Lock()
        self.received = {"object": 0, "info": 0, "listing": 0, "other": 0}
        super().__init__()

    def kind(self, method, path):
        if method == "GET" and path == "/b1/k1":
            return "object"
        if self.role == "A" and method == "GET" and path == "/b1/objects/k1/info":
            return "info"
        if self.role == "A" and method == "GET" and path == "/b1/objects":
            return "listing"
        return "other"

    def serve(self, conn):
        if self.sent_as != "nagle":
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = b""
        try:
            while True:
                request = read_request_head(conn, data)
                if request is None:
                    return
                method, target, fields, data = request
                # Requests here have no body: a GET with one would leave its bytes as the next request.
                if fields.get("content-length", "0") != "0" or "transfer-encoding" in fields:
                    return
                kind = self.kind(method, target.split("?")[0])
                with self.lock:
                    self.received[kind] += 1
                status, headers, body = self.answer(kind, fields)
                head = f"HTTP/1.1 {status}\r\nContent-Length: {len(body)}\r\n"
                head += "".join(f"{n}: {v}\r\n" for n, v in headers) + "\r\n"
                redirect = status.startswith("307")
                if redirect and self.sent_as == "flights":
                    first = head.encode() + bytes(body[:14 << 10])
                    conn.sendall(first)
                    time.sleep(self.round_trip)
                    conn.sendall(bytes(body[14 << 10:]))
                elif redirect and self.sent_as == "nagle":
                    conn.sendall(head.encode())
                    conn.sendall(bytes(body))
                # A short reply in one segment; an object's bytes from where they are.
                elif len(body) < 65536:
                    conn.sendall(head.encode() + bytes(body))
                else:
                    conn.sendall(head.encode())
                    conn.sendall(body)
        except (OSError, ValueError):
            pass
        finally:
            conn.close()

    def answer(self, kind, fields):
        """Status line's words, headers and body of the reply."""
        if kind == "object" and self.role == "A" and not self.direct:
            return "307 Temporary Redirect", [("Content-Type", "text/html"), ("Location", self.to)], self.page
        if kind == "object":
            status, headers, body = object_reply(memoryview(self.data), fields.get("range"))
            return f"{status} {HTTPStatus(status).phrase}", headers, body
        if kind in ("info", "listing"):
            info = {"bucket": "b1", "key": "k1", "size": str(len(self.data)), "lastModified": str(LAST_MODIFIED)}
            body = info if kind == "info" else {"objects": [info], "keyCount": 1}
            return "200 OK", [("Content-Type", "application/json")], json.dumps(body).encode()
        return "404 Not Found", [("Content-Type", "application/json")], b'{"code":5,"message":"not found"}'


def reads_of(n, sizes, object_size):
    """N (offset, size) reads: the sizes in turn, offsets 4 KiB-aligned drawn with a fixed seed."""
    rng = random.Random(SEED)
    plan = []
    for i in range(n):
        size = min(sizes[i % len(sizes)], object_size)
        plan.append((rng.randrange((object_size - size) // ALIGN + 1) * ALIGN, size))
    return plan


class Side:
    """One build: its origins, relays and mount; what its reads measured."""

    def __init__(self, name, program, work, direct):
        self.name, self.program, self.direct = name, program, direct
        self.dir = tempfile.mkdtemp(dir=work, prefix="side-")
        self.mount = os.path.join(self.dir, "mnt")
        self.origins, self.relays = {}, {}
        self.daemon = self.log = None
        self.times, self.ok, self.reads, self.bytes = [], 0, 0, 0
        self.first_failure = ""

    def start(self, data, page, delay_ms, rate=0, sent_as="once"):
        """Starts the origins and relays, and mounts the bucket; fails the benchmark when the mount does not
        appear."""
        for role in ("A",) if self.direct else ("A", "B"):
            self.origins[role] = Origin(role, data, page, self.direct, sent_as, 2 * delay_ms / 1000)
            self.relays[role] = HostRelay(self.origins[role].port, delay_ms, HOSTS[role], quiet=True, rate=rate)
        if not self.direct:
            self.origins["A"].to = f"http://{HOSTS['B']}:{self.relays['B'].port}/b1/k1"
        self.daemon, self.log = start_daemon(self.program, self.dir, self.mount,
                                             f"http://{HOSTS['A']}:{self.relays['A'].port}", TOKEN)
        until = time.monotonic() + MOUNT_LIMIT_S
        while not mounted(self.mount):
            if self.daemon.poll() is not None or time.monotonic() > until:
                raise RuntimeError(f"{self.name}: the mount did not appear ({self.last_words()})")
            time.sleep(0.05)

    def last_words(self):
        self.log.seek(0)
        lines = self.log.read().strip().splitlines()[-3:]
        status = self.daemon.poll()
        return f"daemon {'running' if status is None else f'ended with {status}'}; " \
               f"said: {' | '.join(lines) or 'nothing'}"

    def round(self, plan, data):
        """The reads of one round from one open of the file; their time."""
        buf = bytearray(max(size for _, size in plan))
        view = memoryview(buf)
        fd = os.open(os.path.join(self.mount, "k1"), os.O_RDONLY)
        took = 0.0
        try:
            for offset, size in plan:
                self.reads += 1
                start = time.perf_counter()
                try:
                    got = os.preadv(fd, [view[:size]], offset)
                except OSError as e:
                    got, error = 0, f"read of {size} at {offset}: {e.strerror}"
                else:
                    error = None
                took += time.perf_counter() - start
                if error is None and got != size:
                    error = f"read of {size} at {offset}: {got} bytes"
                elif error is None and view[:size] != data[offset:offset + size]:
                    error = f"read of {size} at {offset}: wrong bytes"
                if error:
                    self.first_failure = self.first_failure or error
                    continue
                self.ok += 1
                self.bytes += size
        finally:
            os.close(fd)
        self.times.append(took)

    def stop(self):
        """Unmounts and ends the daemon, stops the relays: the connections each accepted."""
        if self.daemon:
            end_mount(self.mount, self.daemon)
        if self.log:
            self.log.close()
        opened = {role: relay.close() for role, relay in self.relays.items()}
        for origin in self.origins.values():
            origin.close()
        return opened


def ratio(a, b):
    return a / b if b else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program", help="this build's release program")
    ap.add_argument("--before", action="append", default=[], metavar="NAME=PROGRAM")
    ap.add_argument("--reads", type=int, default=385)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--sizes", default="128,256,512,1024", help="the reads' sizes in KiB, in turn")
    ap.add_argument("--object-mib", type=int, default=64)
    ap.add_argument("--page-bytes", type=int, default=None, help="the redirect's page (default: nginx's)")
    ap.add_argument("--delay-ms", type=float, default=10.0)
    ap.add_argument("--rate", type=float, default=0, help="bytes a second each way through each relay (0: none)")
    ap.add_argument("--direct", action="store_true", help="each program also as a side without the redirect")
    ap.add_argument("--sent-as", choices=["once", "flights", "nagle"], default="once",
                    help="how A sends its 307 and page")
    args = ap.parse_args()
    try:
        sizes = [int(s) << 10 for s in args.sizes.split(",")]
    except ValueError:
        sys.exit(f"--sizes {args.sizes}: want KiB numbers separated by commas")
    if args.rounds < 1 or args.reads < args.rounds or args.object_mib < 1 or min(sizes) < 1 or \
            (args.page_bytes is not None and args.page_bytes < 0):
        sys.exit("redirect_mount_reads.py: want 1 round or more, at least a read per round, sizes and an object"
                 " of 1 or more, a page of 0 bytes or more")
    programs = sides_of(args.program, args.before)
    if not os.path.exists("/dev/fuse"):
        sys.exit("redirect_mount_reads.py: needs /dev/fuse")

    object_size = args.object_mib << 20
    data = random.Random(SEED).randbytes(object_size)
    page = nginx_page(307, "Temporary Redirect", args.page_bytes)
    plan = reads_of(args.reads, sizes, object_size)
    per_round = [plan[r * len(plan) // args.rounds:(r + 1) * len(plan) // args.rounds] for r in range(args.rounds)]
    sides = {}
    opened = {}
    names = []
    for name, program in programs.items():
        names.append(name)
        if args.direct:
            names.append(f"{name} direct")
    # Stopped by a signal, the sides are taken down all the same.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("redirect_mount_reads.py: stopped"))
    watchdog = None
    with tempfile.TemporaryDirectory(prefix="rz-redirect-mount-") as work:
        try:
            for name in names:
                program = programs[name.removesuffix(" direct")]
                sides[name] = Side(name, program, work, name.endswith(" direct"))
                sides[name].start(data, page, args.delay_ms, args.rate, args.sent_as)
            print(f"{args.reads} reads ({args.sizes} KiB in turn) of a {args.object_mib} MiB object in"
                  f" {args.rounds} rounds, {args.delay_ms:g} ms each way, {args.rate:g} B/s; the 307's page {len(page)} bytes,"
                  f" sent {args.sent_as};"
                  f" {', '.join(f'{n} = {p}' for n, p in programs.items())}", flush=True)
            for r, reads in enumerate(per_round):
                order = names[r % len(names):] + names[:r % len(names)]
                for name in order:
                    # A read that never ends: the daemon is killed, which ends its file system's requests.
                    watchdog = threading.Timer(ROUND_LIMIT_S, sides[name].daemon.kill)
                    watchdog.start()
                    sides[name].round(reads, data)
                    watchdog.cancel()
                    if sides[name].daemon.poll() is not None:
                        raise RuntimeError(f"{name}: a round took more than {ROUND_LIMIT_S} s, or the daemon"
                                           f" ended ({sides[name].last_words()})")
        finally:
            if watchdog:
                watchdog.cancel()
            for name, side in sides.items():
                opened[name] = side.stop()
    show(names, sides, opened)
    print(subprocess.run(["uptime"], capture_output=True, text=True, check=False).stdout.strip())


def show(names, sides, opened):
    print("per side: reads whole and right / all, MiB/s, requests at A (object GETs answered 307, other"
          " requests), object GETs served (at B; at A without the redirect), A's GETs per B's GET,"
          " connections accepted (A, B)")
    print(f"{'side':<22} {'reads':>9} {'MiB/s':>7} {'A GET 307':>9} {'A other':>7} {'GET':>6} {'A/B':>5}"
          f" {'conn A':>6} {'conn B':>6}")
    for name in names:
        s = sides[name]
        a = s.origins["A"].received
        # A side without the redirect gets the object's GETs at A.
        a_get, b_get = (0, a["object"]) if s.direct else (a["object"], s.origins["B"].received["object"])
        a_other = sum(a.values()) - a["object"]
        seconds = sum(s.times)
        mib_s = s.bytes / (1 << 20) / seconds if seconds else 0.0
        per = "-" if s.direct else f"{ratio(a_get, b_get):.2f}"
        print(f"{name:<22} {f'{s.ok}/{s.reads}':>9} {mib_s:7.2f} {a_get:>9} {a_other:>7} {b_get:>6} {per:>5}"
              f" {opened[name]['A']:>6} {opened[name].get('B', '-'):>6}")
    this = names[0]
    for name in names[1:]:
        times = statistics.median(x / y for x, y in zip(sides[this].times, sides[name].times))
        req = ratio(sum(sides[this].origins["A"].received.values()), sum(sides[name].origins["A"].received.values()))
        conn = ", ".join(f"{role} {ratio(opened[this][role], opened[name][role]):.2f}"
                         for role in opened[this] if role in opened[name])
        print(f"{this} / {name}: read time (median of rounds) {times:.2f}; requests at A {req:.2f};"
              f" connections {conn}")
    for name in names:
        if sides[name].first_failure:
            print(f"    {name}: first failure: {sides[name].first_failure}")


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:
        sys.exit(f"redirect_mount_reads.py: {e}")

#!/usr/bin/env python3
"""Storage calls answered by a redirect with an odd head or body, this build beside others.

  bench/redirect_bodies.py <program> [--before NAME=PROGRAM]... [--rounds R]
                           [--session-rounds S] [--delay-ms D[,D...]] [--rate B[,B...]]
                           [--only TEXT]...

An origin of this script's own (HTTP/1.1, plain or over TLS, through
bench/latency_relay.py adding D ms (10) each way and counting the
connections it accepts; with several D, every cell is run at each in turn;
--rate B: through a link of B bytes a second each way, 0 for none, several
alike) answers every bucket call on /admin/buckets...
with a redirect to the same target under /moved, which it answers with a
bucket. The redirects (cases):
  short        307, a body of 5 bytes, as servers send with one;
  page-3k      307, a page of 3 KiB, sent at once;
  page-16k     307, a page of 16 KiB, sent at once;
  page-60k     307, a page of 60 KiB, sent at once;
  page-64k     307, a page of 64 KiB, sent at once;
  drip-60k     307, a page of 60 KiB, 1 KiB every 10 ms (0.6 s in all);
  flight-60k   307, a page of 60 KiB whose first 14 KiB come with the head
               and the rest a round trip (2 D) later, as a new connection's
               first flight under TCP slow start;
  nagle-3k     307, a page of 3 KiB written after its head by a server
               without TCP_NODELAY: Nagle holds it until the head is
               acknowledged (a delayed acknowledgement);
  page-stall   307, Content-Length 3 KiB, 100 bytes, then nothing while the
               connection stays open: the page is cut, the next hop goes;
  long-slow    307, a body of 20 MiB sent at 4 MiB/s;
  endless      307, a chunked body that never ends, at 4 MiB/s;
  closed-short 307, Content-Length 500, 62 bytes, then the close;
  bad-gzip     307, Content-Encoding gzip over bytes that are not gzip;
  empty-loc    302 with an empty Location and the body "moved": no redirect,
               the reply (no JSON: every call must fail, status 1).
Fronts: h1 (plain), h1tls (TLS, ALPN http/1.1 only) and h2nginx (nginx,
master and one worker, HTTP/2 over TLS in front of the plain origin, as in
bench/peer_matrix.py: its page is the origin's, passed on as it comes); over
TLS a certificate authority made here is bound over the system trust store
in a mount namespace of the benchmark's own: it starts itself anew under
`unshare -m`, as root, when a cell over TLS is chosen.
Modes (each cell: case, front, method, mode):
  anew  every call a process (`<program> qorb bucket get|create|delete ...
        --timeout 20s`): every case plain; short and the pages over TLS
        (both fronts) too;
  mcp   short, the pages and page-stall (not on h2nginx, which passes on
        nothing of a reply whose body stalls, its head included), on every
        front, as tool calls of one
        `<program> mcp` per side and cell (qorb_bucket_get, _create or
        _delete), each followed by a GET (qorb_bucket_get) as a session goes
        on: whether a redirect's connection carries the next request shows
        only within one process.
Methods GET, POST and DELETE, and PUT20M (`qorb object create` of 20 MiB,
one-shot, after short, page-60k, drip-60k and page-stall, on every front
but page-stall's on h2nginx).
The sides take turns call by call (mcp: a call and its GET), the first side
changing each round; R (5) rounds of one-shot calls, S (12) of mcp steps. Per cell and side: the calls that ended as they
must (status 0 and the bucket, mcp: no tool error, GETs included; for
empty-loc status 1) / all, the median ms of the method's call and (mcp) of
the GET after it, the connections the side's relay accepted, and the median
ratio of this build to each other side, round by round (call and GET).
Each side's first failure is shown under its row. Ends with `uptime`.
--only keeps the cells whose name (`case front method mode`) contains each
given text. Times, two sides, 10 ms: the pages and short, every mode and
front, 2 minutes; the whole run 8.5 beside a build that reads a redirect's
body to its end (long-slow 5 s a call, endless 20 s, its --timeout).
"""
import argparse
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
from lib.peers import McpSession, NginxFront, tool_call  # noqa: E402
from lib.relays import HostRelay  # noqa: E402
from lib.sides import sides_of  # noqa: E402
from lib.tls import own_mount_namespace, trust_own_authority  # noqa: E402
from lib.wire import read_request_head  # noqa: E402
from lib.servers import ThreadedServer  # noqa: E402


RATE = 4 << 20  # bytes per second of the slow bodies
HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = {"page-3k": 3 << 10, "page-16k": 16 << 10, "page-60k": 60 << 10, "page-64k": 64 << 10}
DRIP = 60  # KiB of drip-60k
FLIGHTS = ["flight-60k", "nagle-3k"]  # pages as TCP spaces them
CASES = ["short", *PAGES, *FLIGHTS, "drip-60k", "page-stall", "long-slow", "endless", "closed-short", "bad-gzip", "empty-loc"]
FRONTS = ["h1", "h1tls", "h2nginx"]
TLS_FRONTS = ["h1tls", "h2nginx"]
METHODS = {"GET": ["bucket", "get", "b1"], "POST": ["bucket", "create", "b1"], "DELETE": ["bucket", "delete", "b1"],
           # An object of 20 MiB uploaded: the redirect comes once its body is in.
           "PUT20M": ["object", "create", "{file}", "-b", "b1", "-k", "up"]}
UPLOAD_MIB = 20
CALL_LIMIT_S = 60


def all_cells():
    """(case, front, method, mode): the one-shot cells first, then the sessions."""
    cells = [(case, "h1", m, "anew") for case in CASES for m in METHODS if m != "PUT20M"]
    cells += [(case, front, m, "anew") for front in TLS_FRONTS for case in ["short", *PAGES, *FLIGHTS]
              for m in METHODS if m != "PUT20M"]
    cells += [(case, front, "PUT20M", "anew") for front in FRONTS
              for case in ["short", "page-60k", "drip-60k", "page-stall"]]
    cells += [(case, front, m, "mcp") for front in FRONTS
              for case in ["short", *PAGES, *FLIGHTS, "drip-60k", "page-stall"]
              for m in METHODS if m != "PUT20M"]
    # nginx passes on no part of a reply whose body stalls, not even its head:
    # every client waits for its own time limit there.
    return [c for c in cells if not (c[0] == "page-stall" and c[1] == "h2nginx")]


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


class Origin(ThreadedServer):
    """The storage origin: one thread per connection, keep-alive, the case's redirect on /admin/...; over TLS
    with `tls` (a server context)."""

    def __init__(self, case, tls=None, delay_ms=0.0):
        self.case, self.tls, self.round_trip = case, tls, 2 * delay_ms / 1000
        super().__init__()

    def serve(self, c):
        if self.case != "nagle-3k":
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        try:
            if self.tls:
                c = self.tls.wrap_socket(c, server_side=True)
            while (request := read_request_head(c, buf)) is not None:
                _, target, fields, buf = request
                length = int(fields.get("content-length", "0"))
                while len(buf) < length:
                    data = c.recv(65536)
                    if not data:
                        return
                    buf += data
                buf = buf[length:]
                target = target.encode()
                if target.startswith(b"/moved/"):
                    body = b'{"name":"b1"}'
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                              % (len(body), body))
                    continue
                if not self.redirect(c, b"/moved" + target):
                    return
        except (OSError, ValueError):
            return
        finally:
            c.close()

    def redirect(self, c, to):
        """Sends the case's redirect; False when the connection is done with."""
        head = b"HTTP/1.1 307 Temporary Redirect\r\nLocation: %s\r\n" % to
        if self.case == "short":
            c.sendall(head + b"Content-Length: 5\r\n\r\nmoved")
            return True
        if self.case in PAGES:
            size = PAGES[self.case]
            c.sendall(head + b"Content-Length: %d\r\n\r\n" % size + b"m" * size)
            return True
        if self.case == "flight-60k":
            c.sendall(head + b"Content-Length: %d\r\n\r\n" % (60 << 10) + b"m" * (14 << 10))
            time.sleep(self.round_trip)
            c.sendall(b"m" * (46 << 10))
            return True
        if self.case == "nagle-3k":
            c.sendall(head + b"Content-Length: %d\r\n\r\n" % (3 << 10))
            c.sendall(b"m" * (3 << 10))
            return True
        if self.case == "drip-60k":
            c.sendall(head + b"Content-Length: %d\r\n\r\n" % (DRIP << 10))
            for _ in range(DRIP):
                c.sendall(b"m" * 1024)
                time.sleep(0.01)
            return True
        if self.case == "page-stall":
            c.sendall(head + b"Content-Length: %d\r\n\r\n" % (3 << 10) + b"m" * 100)
            c.settimeout(CALL_LIMIT_S)
            try:
                c.recv(1)  # until the client closes the connection
            except OSError:
                pass
            return False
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


def call(program, env, method):
    """One call as a process: (ms, whether it ended as it must, its last words)."""
    words = [w.replace("{file}", os.path.join(env["HOME"], "..", "upload")) for w in METHODS[method]]
    start = time.perf_counter()
    try:
        r = subprocess.run([program, "qorb", *words, "--timeout", "20s"], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=CALL_LIMIT_S)
    except subprocess.TimeoutExpired:
        sys.exit(f"`{program} qorb {' '.join(METHODS[method])}` took more than {CALL_LIMIT_S} s")
    took = (time.perf_counter() - start) * 1000
    return took, r.returncode, r.stderr.decode(errors="replace") + r.stdout.decode(errors="replace")


class Side:
    """One build in one cell: its origin, relay and (mcp) session; what it measured."""

    def __init__(self, program, cell, work, delay_ms, tls, rate=0):
        self.program = program
        self.case, front, self.method, self.mode = cell
        self.origin = Origin(self.case, tls if front == "h1tls" else None, delay_ms)
        self.front = NginxFront("none", work, self.origin.port, work) if front == "h2nginx" else None
        port = self.front.port if self.front else self.origin.port
        self.relay = HostRelay(port, delay_ms, "127.0.0.1", quiet=True, rate=rate)
        scheme = "https" if front in TLS_FRONTS else "http"
        self.env = {"PATH": "/usr/bin:/bin", "HOME": tempfile.mkdtemp(dir=work), "TZ": "UTC",
                    "TAVRI_AUTH_URL": "http://127.0.0.1:9",
                    "QORB_API_ENDPOINT": f"{scheme}://127.0.0.1:{self.relay.port}", "QORB_TOKEN": "t"}
        self.ok = self.calls = 0
        self.first = ""
        self.ms, self.get_ms = [], []
        self.session = McpSession(program, self.env) if self.mode == "mcp" else None

    def count(self, ok, words):
        self.calls += 1
        self.ok += ok
        if not ok and not self.first:
            self.first = words or "failed"

    def step(self):
        if not self.session:
            took, status, out = call(self.program, self.env, self.method)
            ok = status == 1 if self.case == "empty-loc" else status == 0 and "error" not in out.lower()
            self.count(ok, out.strip().splitlines()[-1] if out.strip() else f"status {status}")
            self.ms.append(took)
            return
        took, error = self.session.call(*tool_call(self.method, "b1", None))
        self.count(error is None, error)
        self.ms.append(took)
        took, error = self.session.call(*tool_call("GET", "b1", None))
        self.count(error is None, error)
        self.get_ms.append(took)

    def finish(self):
        """Closes everything; gives the connections the relay accepted."""
        try:
            if self.session:
                self.session.close()
        finally:
            opened = self.relay.close()
            if self.front:
                self.front.close()
            self.origin.close()
        return opened


def ratio(a, b):
    return statistics.median(x / y for x, y in zip(a, b)) if a and b else None


def show(x, digits=1):
    return "-" if x is None else f"{x:.{digits}f}"


def run_cell(cell, sides, rounds, work, delay_ms, tls, rate=0):
    names = list(sides)
    made = {}
    opened = {}
    try:
        for n in names:
            made[n] = Side(sides[n], cell, work, delay_ms, tls, rate)
        for r in range(rounds):
            for n in names[r % len(names):] + names[: r % len(names)]:
                made[n].step()
    finally:
        for n, side in made.items():
            opened[n] = side.finish()
    return made, opened


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program")
    ap.add_argument("--before", action="append", default=[], metavar="NAME=PROGRAM")
    ap.add_argument("--rounds", type=int, default=5, help="rounds of one-shot calls")
    ap.add_argument("--session-rounds", type=int, default=12, help="rounds of mcp steps (a call and a GET)")
    ap.add_argument("--delay-ms", default="10", help="ms each way; several separated by commas")
    ap.add_argument("--rate", default="0", help="bytes a second each way, 0: no limit; several separated by commas")
    ap.add_argument("--only", action="append", default=[], metavar="TEXT",
                    help="only cells whose name (case front method mode) contains TEXT (every one given)")
    args = ap.parse_args()
    try:
        delays = [float(d) for d in args.delay_ms.split(",")]
    except ValueError:
        sys.exit(f"--delay-ms {args.delay_ms}: want ms numbers separated by commas")
    if any(d < 0 for d in delays):
        sys.exit("redirect_bodies.py: a delay wants 0 ms or more")
    try:
        rates = [float(r) for r in args.rate.split(",")]
    except ValueError:
        sys.exit(f"--rate {args.rate}: want numbers separated by commas")
    if any(r < 0 for r in rates):
        sys.exit("redirect_bodies.py: a rate wants 0 or more")
    sides = sides_of(args.program, args.before)
    names = list(sides)
    cells = [c for c in all_cells() if all(t in " ".join(c) for t in args.only)]
    if not cells:
        sys.exit("redirect_bodies.py: no cell matches --only")
    if args.rounds < 1 or args.session_rounds < 1:
        sys.exit("redirect_bodies.py: rounds want 1 or more")
    if any(c[1] in TLS_FRONTS for c in cells):
        own_mount_namespace()
    with tempfile.TemporaryDirectory(prefix="rz-redirect-") as work:
        if any(c[2] == "PUT20M" for c in cells):
            with open(os.path.join(work, "upload"), "wb") as f:
                f.write(os.urandom(UPLOAD_MIB << 20))
        tls = None
        if any(c[1] in TLS_FRONTS for c in cells):
            trust_own_authority(work)
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(os.path.join(work, "srv.pem"), os.path.join(work, "srv.key"))
            tls.set_alpn_protocols(["http/1.1"])
        print(f"{', '.join(f'{d:g}' for d in delays)} ms each way; rounds: {args.rounds} one-shot, {args.session_rounds} mcp;"
              f" {', '.join(f'{n} = {p}' for n, p in sides.items())}")
        print("per side: calls as they must end / all, median ms of the call and (mcp) of the GET after it,"
              " connections opened; ratio: median of this build / the side, round by round (call, GET)")
        print(f"{'ms':>4} {'B/s':>8} {'case':12} {'front':7} {'method':6} {'mode':4} |" + "".join(f" {n[:24]:>24}" for n in names)
              + " |" + "".join(f" {'/' + n[:12]:>13}" for n in names[1:]))
        print(f"{'':46} |" + f" {'ok/all     ms    GET con':>24}" * len(names) + " |"
              + f" {'call/GET':>13}" * (len(names) - 1))
        for delay, rate, cell in ((d, r, c) for d in delays for r in rates for c in cells):
            made, opened = run_cell(cell, sides, args.session_rounds if cell[3] == "mcp" else args.rounds,
                                    work, delay, tls, rate)
            this = made[names[0]]
            cells_text = [f"{made[n].ok}/{made[n].calls} {show(statistics.median(made[n].ms)):>7}"
                          f" {show(statistics.median(made[n].get_ms) if made[n].get_ms else None):>6}"
                          f" {opened[n]:>3}" for n in names]
            ratios = [f"{show(ratio(this.ms, made[n].ms), 2)}/{show(ratio(this.get_ms, made[n].get_ms), 2)}"
                      for n in names[1:]]
            case, front, method, mode = cell
            print(f"{delay:>4g} {rate:>8g} {case:12} {front:7} {method:6} {mode:4} |" + "".join(f" {c:>24}" for c in cells_text)
                  + " |" + "".join(f" {x:>13}" for x in ratios))
            for n in names:
                if made[n].first:
                    print(f"    {n}: {made[n].first[:150]}")
            sys.stdout.flush()
    print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:  # a server that did not start, an mcp process that ended
        sys.exit(f"redirect_bodies.py: {e}")

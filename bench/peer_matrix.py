#!/usr/bin/env python3
"""How builds fare against the behaviours of well-behaved servers: one table, this build beside others.

  bench/peer_matrix.py <program> [--before NAME=PROGRAM]... [--all] [--jobs N]
                       [--delay-ms D] [--only TEXT]...

<program> is this build's release program (build/src/ruridez-evu); each
--before program (another build's, say the commit before's) is a further
side. Every cell of the matrix is a front, a server behaviour, an HTTP
method and a way of calling:

fronts (each through a relay adding D ms each way, bench/latency_relay.py,
which counts the connections it accepted):
  h1       HTTP/1.1, plain;
  h1tls    HTTP/1.1 over TLS;
  h2node   HTTP/2 over TLS: the TLS storage peer (Node) with the behaviour
           (bench/h2_behaviour_front.js);
  h2nginx  HTTP/2 over TLS: nginx (master and one worker).
  Behind each is a storage API of this script's own (the origin) that
  answers every request of the bucket commands and records each one it
  received (method, target and body: names are unique per call, so a
  request received twice is seen). The h1 fronts are the origin itself.
  TLS uses a certificate authority made here, bound over the system trust
  store in a mount namespace of the benchmark's own (it starts itself anew
  under `unshare -m`; root).
behaviours (a cell only where it applies to the front):
  none                  keep-alive, nothing else;
  idle:S                a connection idle for S seconds (0.3, 1, 2, 5) is
                        closed (HTTP/2: GOAWAY, then the close; nginx:
                        keepalive_timeout); each call of the method comes
                        after a GET, S + 5 ms, S - 5, S - 15 or S - 25 ms
                        (in turn) after its reply, so that some requests
                        cross the close on the relay's 2 x D ms;
  close-every           the connection is closed after every reply
                        (HTTP/1.1 `Connection: close`; HTTP/2 GOAWAY and
                        the close; nginx: keepalive_requests 1);
  close-post            the same after the reply to each POST only;
  goaway-reply          HTTP/2: GOAWAY after each reply, the connection
                        left open for the client to close;
  goaway-new            HTTP/2, a reloading server: every 2nd new
                        connection is left at once with GOAWAY, last
                        stream 0, and every other is closed after its
                        reply, so each request meets a new connection;
  reset-taken           every 2nd connection is reset as it is accepted
                        (SO_LINGER 0, before any byte; over TLS before the
                        handshake), every other closed after its reply;
  ping                  HTTP/2: a PING or a SETTINGS frame every 0.3 s on
                        each idle connection; calls 0.5 s apart;
  reload                nginx: `nginx -s reload` (SIGHUP to its master)
                        every 0.4 s all through the cell;
  redirect:C            C = 301, 302, 303, 307, 308: the origin answers
                        each request with C to another target, then answers
                        that one;
  redirect-other:C      two origins, C = 301, 307: A (127.0.0.1) answers
                        every request of every 3rd round (the 2nd, 5th, ...)
                        with C to the same target on B (127.0.0.2, another
                        port), which answers it; each origin with its own
                        front and relay, counted apart;
  close-every+other     the same with 307, both origins closing after every
                        reply (close-every);
  close-post+other      the same, both closing after each POST's reply;
  renew                 a stored login whose token has expired, and an
                        identity provider (HTTP/1.1, over TLS where storage
                        is; 127.0.0.3 through its own relay) whose refresh
                        grants give tokens that expire in 30 s: a session
                        renews a token that expires within a minute before
                        each tool call, and a process renews as it starts,
                        so every call is preceded by a renewal (checked:
                        the renewals each side made are shown under the
                        row).
methods and calls: GET (qorb bucket get), POST (bucket create), PATCH
  (bucket update), PUT (bucket policy set), DELETE (bucket delete), and in
  the cells of two origins also `turns` (the five in turn, call by call),
  each as tool calls of one `<program> mcp` per side and cell (mcp: every
  call of the method is followed by two GET calls, bucket get, as a session
  goes on), as one-shot commands, a process per call (anew: only where
  the behaviour acts on a new connection or on the request itself), and,
  GET alone, as reads of a FUSE mount of the bucket (mount: one `<program>
  qorb mount-daemon -- b1 DIR fuse` per side and cell, the daemon that
  `qorb mount` starts, with a HOME whose settings file names the front as
  the storage endpoint, and a token; every behaviour but close-post,
  close-post+other, goaway-reply and renew, which act on no object GET).
  A mount's origins serve bucket b1 of one object, k1 (16 MiB): its listing
  (GET /b1/objects), its lookup (GET /b1/objects/k1/info) and its bytes
  (GET /b1/k1, a Range as 206 with its Content-Range); redirect:C and A's
  rounds away send only the object's GETs elsewhere. A step is three
  preads from one open of the file (kept for the cell), of 4, 64, 256 and
  1024 KiB in turn, into a page-aligned buffer, each read's bytes checked;
  no two reads of a side have offsets alike modulo a page (the kernel cuts
  a read at whole pages), so every Range asked for is unique, and a Range
  an origin received twice is a resend. In idle cells a read comes before
  the gap, as a GET does in mcp steps. The mount reads HTTP/1.1 on the
  connections it keeps itself on h1, h1tls and h2nginx (nginx speaks
  HTTP/1.1 too); h2node speaks HTTP/2 alone, which leaves its reads to
  the client the other commands use.

Each side of a cell has its own origin, front and relay, so a server that
counts its connections counts one side's. The sides take turns call by
call (mcp: a step of the method's call and the GETs after it; mount: a
step of reads): in each round each side makes one step, the first side
changing each round (idle cells: never, so that a side's steps never
follow each other), so that a change of the machine's load falls on every
side alike. Rounds: 12 (--all 16) of mcp and mount steps, 4 (8) in idle
cells, 8 (12) in ping cells; 12 one-shot calls.

Per cell and side: calls failed (tool error or non-zero status; the GETs
of mcp steps included; mount: reads, an error such as EIO, a short read or
wrong bytes), requests an origin received more than once (mount: object
GETs of the same target and Range), connections opened (the relays'), the
connections the mcp process or the mount daemon holds established after
its last step (from /proc/<pid>/net/tcp; "-" for one-shot calls), both per
origin where a cell has two (A+B, A+IdP), the median ms of the method's
calls (mount: of the step's reads) and of the GET right after each (mcp);
under the table, each side's first failure (mount: with the daemon's last
words). A cell is marked WORSE where this build has more failures, more
requests received twice, more connections held to any one origin, more
than 10 % (and at least 2) more opened connections (all origins together),
or a median more than 10 % and 2 ms slower than another side and slower in
80 % of the rounds (mount: of the reads, each beside the other side's read
of the same range), in the cell's run and in a second run that such a cell
gets ("again": on a busy machine noise passes one test now and then, and
the matrix has hundreds of cells); "better" the other way round.
Connections opened and medians are compared only between sides with as
many failures (a call that failed at once costs no time and no
connection). In reload cells the storm falls differently on each side: the
connections opened are not compared there, and failures or held
connections count only when more than half again as many and at least 2
more. Ends with the count of such cells, the time taken and `uptime`; the
exit status is 0 either way, non-zero only if the benchmark itself failed
(a server that did not start, a call or read with no reply within 60 s, an
mcp process or mount daemon that ended, a mount that did not appear within
20 s: its status and last words are shown).

The default is a quick subset: every behaviour at least once as mcp calls
of one or two methods, the one-shot calls where a new connection matters,
six mount cells; --all is the whole matrix. Cells run --jobs at a time,
each in a process of its own (default: 4 per CPU this process may use, at
most 16: a cell mostly waits). Times on a busy 8-core machine (load 20 to
40 from other work): quick, pinned to 2 cores (`taskset -c 0,1`), 1.2 to
2.5 minutes (34 cells before the cells of two origins, 44 with them; 50
with the mount cells: 0.7 minutes pinned to 4 cores, `taskset -c 4-7`, at
load 6); --all on the 8 cores 16 minutes (435 cells before them; 645 with
them; 707 with the mount cells, whose 62 alone, `--all --only mount`, take
2.2 minutes pinned to 4 cores at load 6). --only keeps the cells whose
name (`front behaviour method mode`) contains each given text. Needs node,
nginx (`apt-get install nginx-light`), openssl and unshare
(scripts/install-deps has the rest); mount cells need root, /dev/fuse,
fusermount3 and setpriv (util-linux).
"""
import argparse
import concurrent.futures
import io
import json
import mmap
import os
import queue
import random
import select
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from connection_reuse import Relay
from idle_close import read_request_head
from mcp_post_cost import own_mount_namespace, trust_own_authority

HERE = os.path.dirname(os.path.abspath(__file__))
THIS = "this build"
FRONTS = ["h1", "h1tls", "h2node", "h2nginx"]
IDLE = ["idle:0.3", "idle:1", "idle:2", "idle:5"]
REDIRECTS = [f"redirect:{c}" for c in (301, 302, 303, 307, 308)]
# Two origins: A redirects every call of a third of the rounds to B (another address and port, its own
# front and relay); or a session renews its token at an identity provider before each call.
OTHER = [f"redirect-other:{c}" for c in (301, 307)]
BEHAVIOURS = {
    "h1": ["none", *IDLE, "close-every", "close-post", "reset-taken", *REDIRECTS, *OTHER, "close-every+other",
           "close-post+other", "renew"],
    "h1tls": ["none", *IDLE, "close-every", "close-post", "reset-taken", *REDIRECTS, *OTHER, "close-every+other",
              "close-post+other", "renew"],
    "h2node": ["none", *IDLE, "close-every", "close-post", "goaway-reply", "goaway-new", "reset-taken", "ping",
               *REDIRECTS, *OTHER, "close-every+other", "close-post+other", "renew"],
    "h2nginx": ["none", *IDLE, "close-every", "reload", *REDIRECTS, *OTHER, "close-every+other", "renew"],
}
# What a process making one request meets: behaviours that act on a new connection or on the request.
ANEW = {"none", "close-every", "goaway-new", "reset-taken", "reload", *REDIRECTS, *OTHER, "close-every+other",
        "renew"}
# What a mount's reads meet: its object GETs (with a Range each) on the connections the mount daemon keeps.
MOUNT = {"none", *IDLE, "close-every", "reset-taken", "goaway-new", "ping", "reload", *REDIRECTS, *OTHER,
         "close-every+other"}
# Where each origin listens (its relay): a client sees three hosts.
HOSTS = {"A": "127.0.0.1", "B": "127.0.0.2", "IdP": "127.0.0.3"}
AWAY_EVERY = 3  # rounds: A sends the calls of every 3rd round to B
RENEW_EXPIRES_S = 30  # a session renews a token that expires within a minute, before each call
METHODS = ["GET", "POST", "PATCH", "PUT", "DELETE"]
TURNS = "turns"  # the methods in turn, call by call, as a session of bucket calls goes
SESSIONS = {*OTHER, "close-every+other", "close-post+other", "renew"}  # cells that also have TURNS
PING_EVERY_S = 0.3
PING_GAP_S = 0.5
RELOAD_EVERY_S = 0.4
IDLE_OFFSETS_S = [0.005, -0.005, -0.015, -0.025]
HELD_SETTLE_S = 0.1
# Mount reads: the sizes in turn, into a page-aligned buffer, so that the kernel cuts a large read into pieces
# that start at its offset plus whole pages (its largest FUSE read). No two of a side's reads have offsets
# alike modulo a page, so no two pieces ask for the same range: a range received twice is a resend.
READ_SIZES = [4 << 10, 64 << 10, 256 << 10, 1 << 20]
READS_PER_STEP = 3
OBJECT_BYTES = 16 << 20
OBJECT_SEED = 385
MOUNT_LIMIT_S = 20  # a mount that has not appeared by then failed
SLOWER_ROUNDS = 0.8  # the share of rounds a side must be slower in
CALL_LIMIT_S = 60  # a call that takes longer has hung: the benchmark fails
COUNTS = (("failures", "fail"), ("twice", "twice"), ("held", "held"), ("opened", "opened"))
TIMES = (("ms", "ms"), ("get_ms", "GET ms"))
KEY_OF = {word: key for key, word in COUNTS + TIMES}


def quick_cells():
    """Every behaviour at least once in mcp calls, and the one-shot calls where a new connection matters."""
    cells = []
    add = lambda front, behaviour, methods, mode="mcp": cells.extend(
        (front, behaviour, m, mode) for m in methods)
    for front in ["h1", "h1tls", "h2node"]:
        add(front, "none", ["POST"])
        add(front, "close-post", ["POST"])
        add(front, "reset-taken", ["POST"])
    add("h2nginx", "none", ["GET"])
    add("h1", "idle:0.3", ["POST"])
    add("h1tls", "idle:1", ["PATCH"])
    add("h2node", "idle:2", ["POST"])
    add("h2nginx", "idle:5", ["PUT"])
    add("h1tls", "close-every", ["DELETE"])
    add("h2node", "close-every", ["GET"])
    add("h2nginx", "close-every", ["POST"])
    add("h2node", "goaway-reply", ["POST"])
    add("h2node", "goaway-new", ["GET", "POST"])
    add("h2node", "ping", ["GET"])
    add("h2nginx", "reload", ["GET", "POST"])
    for i, r in enumerate(REDIRECTS):
        add(["h1", "h2node"][i % 2], r, ["POST", "PATCH"] if r in ("redirect:303", "redirect:307") else ["POST"])
    add("h1", "redirect-other:307", ["POST", TURNS])
    add("h1tls", "redirect-other:301", [TURNS])
    add("h2node", "redirect-other:307", ["DELETE", TURNS])
    add("h2nginx", "redirect-other:301", ["PATCH"])
    add("h1", "close-post+other", [TURNS])
    add("h2node", "close-every+other", [TURNS])
    add("h1tls", "renew", ["GET"])
    add("h2node", "renew", [TURNS])
    add("h2node", "goaway-new", ["POST", "PUT"], "anew")
    add("h1tls", "reset-taken", ["POST"], "anew")
    add("h2nginx", "reload", ["POST"], "anew")
    # Mount reads: the direct GET's own connections (h1, h1tls, h2nginx's HTTP/1.1), the reads an HTTP/2-only
    # server leaves to the shared client (h2node), and a redirect followed to another origin.
    add("h1", "none", ["GET"], "mount")
    add("h1tls", "idle:1", ["GET"], "mount")
    add("h1", "reset-taken", ["GET"], "mount")
    add("h2node", "goaway-new", ["GET"], "mount")
    add("h2nginx", "reload", ["GET"], "mount")
    add("h1tls", "close-every+other", ["GET"], "mount")
    return cells


def all_cells():
    cells = []
    for front in FRONTS:
        for behaviour in BEHAVIOURS[front]:
            for mode in ("mcp", "anew"):
                if mode == "anew" and behaviour not in ANEW:
                    continue
                methods = METHODS + ([TURNS] if behaviour in SESSIONS else [])
                cells.extend((front, behaviour, m, mode) for m in methods)
            if behaviour in MOUNT:
                cells.append((front, behaviour, "GET", "mount"))  # a read is a GET
    return cells


# ---- the origin: the storage API, recording every request ----

def bucket_of(target, body):
    path = target.split("?")[0].removeprefix("/moved")
    parts = path.split("/")
    if len(parts) >= 4 and parts[1:3] == ["admin", "buckets"]:
        return parts[3]
    try:
        return json.loads(body).get("name", "")
    except (ValueError, AttributeError):
        return ""


class Origin:
    """An HTTP/1.1 server (TLS with `tls`) with one of the h1 behaviours, or "none" behind a front; redirects
    with redirect:C whatever the front. Records every request it read whole."""

    def __init__(self, behaviour, tls=None):
        self.behaviour, self.tls = behaviour, tls
        self.idle = float(behaviour.split(":")[1]) if behaviour.startswith("idle:") else None
        self.redirect = int(behaviour.split(":")[1]) if behaviour.startswith("redirect:") else None
        # Where the calls go while `away` is set (redirect-other, +other): (status, the other origin's URL).
        self.away_to = None
        self.away = False
        self.lock = threading.Lock()
        self.received = {}  # (method, target, body) -> count
        self.accepted = 0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            if self.behaviour == "reset-taken" and self.accepted % 2 == 0:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    @staticmethod
    def key_of(method, target, fields, body):  # pylint: disable=unused-argument
        """What tells a request from every other the cell makes: None for one not to be recorded."""
        return (method, target, body.decode("utf-8", "replace"))

    def answer(self, method, target, fields, body):  # pylint: disable=unused-argument
        """Status, extra headers and body of the reply."""
        if self.redirect and not target.startswith("/moved/"):
            return self.redirect, [("Location", "/moved" + target)], b""
        if self.away:
            status, url = self.away_to
            return status, [("Location", url + target)], b""
        name = bucket_of(target, body)
        if target.split("?")[0].endswith("/policy"):
            return 200, [], b'{"statements":[]}'
        return 200, [], json.dumps({"name": name, "description": "d"}).encode()

    def closes_after(self, method):
        return (self.behaviour in ("close-every", "reset-taken")
                or (self.behaviour == "close-post" and method == "POST"))

    def serve(self, conn):
        data = b""
        try:
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
            while True:
                if self.idle is not None and not data and not (self.tls and conn.pending()):
                    ready, _, _ = select.select([conn], [], [], self.idle)
                    if not ready:
                        return  # idle: closed
                request = read_request_head(conn, data)
                if request is None:
                    return
                method, target, fields, data = request
                if fields.get("expect", "").lower() == "100-continue":
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                body, data = self.read_body(conn, fields, data)
                if body is None:
                    return
                key = self.key_of(method, target, fields, body)
                if key is not None:
                    with self.lock:
                        self.received[key] = self.received.get(key, 0) + 1
                status, headers, text = self.answer(method, target, fields, body)
                close = self.closes_after(method) or fields.get("connection", "").lower() == "close"
                if not any(n.lower() == "content-type" for n, _ in headers):
                    headers = [("Content-Type", "application/json"), *headers]
                reply = f"HTTP/1.1 {status} X\r\nContent-Length: {len(text)}\r\n"
                reply += "".join(f"{n}: {v}\r\n" for n, v in headers)
                reply += "Connection: close\r\n\r\n" if close else "\r\n"
                conn.sendall(reply.encode() + text)
                if close:
                    return
        except (OSError, ValueError):
            pass
        finally:
            conn.close()

    @staticmethod
    def read_body(conn, fields, data):
        """The request's body and the bytes after it; None at an early end."""
        def more():
            chunk = conn.recv(65536)
            if not chunk:
                raise EOFError
            return chunk
        try:
            if fields.get("transfer-encoding", "").lower() == "chunked":
                body = b""
                while True:
                    while b"\r\n" not in data:
                        data += more()
                    size_line, _, data = data.partition(b"\r\n")
                    size = int(size_line.split(b";")[0], 16)
                    while len(data) < size + 2:
                        data += more()
                    # The last chunk's CRLF ends the body (no trailers are sent).
                    body, data = body + data[:size], data[size + 2:]
                    if size == 0:
                        return body, data
            length = int(fields.get("content-length", "0"))
            while len(data) < length:
                data += more()
            return data[:length], data[length:]
        except EOFError:
            return None, data

    def received_twice(self):
        with self.lock:
            return sum(n - 1 for n in self.received.values() if n > 1)

    def close(self):
        self.sock.close()


class MountOrigin(Origin):
    """The bucket b1 of one object, k1, for a mount: its listing (/b1/objects), its lookup
    (/b1/objects/k1/info) and its bytes (/b1/k1; a Range as 206 with its Content-Range). Only the object's
    GETs are redirected (redirect:C, and A's away rounds), as a store sends reads to where the bytes are; only
    they are recorded, by target and range (lookups and listings repeat as files are opened and looked at)."""

    PATHS = {"/b1/k1": "object", "/b1/objects/k1/info": "info", "/b1/objects": "listing"}

    def __init__(self, behaviour, tls, data):
        self.data = data
        super().__init__(behaviour, tls)

    def kind(self, method, target):
        return self.PATHS.get(target.split("?")[0].removeprefix("/moved"), "other") if method == "GET" else "other"

    def key_of(self, method, target, fields, body):
        return (method, target, fields.get("range", "")) if self.kind(method, target) == "object" else None

    def answer(self, method, target, fields, body):
        kind = self.kind(method, target)
        if kind == "object" and self.redirect and not target.startswith("/moved/"):
            return self.redirect, [("Location", "/moved" + target)], b""
        if kind == "object" and self.away:
            status, url = self.away_to
            return status, [("Location", url + target)], b""
        if kind == "object":
            return object_reply(self.data, fields.get("range"))
        if kind in ("info", "listing"):
            info = {"bucket": "b1", "key": "k1", "size": str(len(self.data)), "lastModified": "1700000000"}
            return 200, [], json.dumps(info if kind == "info" else {"objects": [info], "keyCount": 1}).encode()
        return 404, [], b'{"code":5,"message":"not found"}'

def object_reply(data, asked):
    """The reply to a GET of the object `data` whose Range field is `asked` (None when absent): 206 and its
    Content-Range for one range of bytes, 416 for one past the end, else 200 with the whole of it. Slices of
    a memoryview cost no copy."""
    size = len(data)
    octets = ("Content-Type", "application/octet-stream")
    if asked and asked.startswith("bytes=") and "," not in asked:
        first, _, last = asked[6:].partition("-")
        if first.isdigit() and (last.isdigit() or not last):
            first, last = int(first), min(int(last) if last else size - 1, size - 1)
            if first >= size or last < first:
                return 416, [("Content-Range", f"bytes */{size}")], b""
            return 206, [("Content-Range", f"bytes {first}-{last}/{size}"), octets], data[first:last + 1]
    return 200, [octets], data


class Idp(Origin):
    """An identity provider's token endpoint: each refresh grant gets a new access token and a new refresh
    token (the one sent is spent: sent again, it is refused, and counted twice as a request received twice),
    the access token expiring in RENEW_EXPIRES_S, so that a session renews it before each call."""

    def __init__(self, tls):
        super().__init__("none", tls)
        self.renewals = self.refused = 0
        self.refresh = "r0"

    def answer(self, method, target, fields, body):
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
        with self.lock:
            if (not target.endswith("/protocol/openid-connect/token") or form.get("grant_type") != ["refresh_token"]
                    or form.get("refresh_token") != [self.refresh]):
                self.refused += 1
                return 400, [], b'{"error":"invalid_grant"}'
            self.renewals += 1
            self.refresh = f"r{self.renewals}"
            reply = {"access_token": f"a{self.renewals}", "refresh_token": self.refresh,
                     "expires_in": RENEW_EXPIRES_S, "token_type": "Bearer"}
        return 200, [], json.dumps(reply).encode()


# ---- fronts ----

def wait_or_kill(proc, seconds):
    """Waits for a process that was asked to end; kills it if it has not after `seconds`."""
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=30)


class HostRelay(Relay):
    """The relay on a loopback address of its own, so that the client sees another host; `quiet` keeps what
    it says of the connections cut (tracebacks of resets) out of the benchmark's output."""

    def __init__(self, target_port, delay_ms, host, quiet=False, rate=0):  # pylint: disable=super-init-not-called
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "latency_relay.py"), str(target_port),
                                      "--delay-ms", str(delay_ms), "--host", host, "--rate", str(rate)],
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL if quiet else None, text=True)
        line = self.proc.stdout.readline().split()
        if not line:
            raise RuntimeError("the relay did not start")
        self.host, self.port = host, int(line[1])
        self.accepted = 0
        self.counter = threading.Thread(target=self.count, daemon=True)
        self.counter.start()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NodeFront:
    def __init__(self, behaviour, certs, upstream):
        kind = behaviour if behaviour in ("close-every", "close-post", "goaway-reply", "goaway-new",
                                          "reset-taken") else "none"
        if behaviour.startswith("idle:"):
            kind = f"idle:{int(float(behaviour.split(':')[1]) * 1000)}"
        elif behaviour == "ping":
            kind = f"ping:{int(PING_EVERY_S * 1000)}"
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "h2_behaviour_front.js"), kind,
                                      os.path.join(certs, "srv.pem"), os.path.join(certs, "srv.key"),
                                      str(upstream), "h2-only"], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if not line:
            raise RuntimeError("the Node front did not start")
        self.port = int(line[1])

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class NginxFront:
    """nginx (master and one worker), TLS and HTTP/2, in front of the origin; with reload, a storm of reloads."""

    def __init__(self, behaviour, certs, upstream, work):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(dir=work, prefix="nginx-")
        keepalive = "keepalive_timeout 75s; keepalive_requests 100000;"
        if behaviour.startswith("idle:"):
            keepalive = f"keepalive_timeout {int(float(behaviour.split(':')[1]) * 1000)}ms;"
        elif behaviour == "close-every":
            keepalive = "keepalive_requests 1;"
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
worker_processes 1;
user root;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {self.dir};
  proxy_temp_path {self.dir};
  client_max_body_size 0;  # uploads of any size (redirect_bodies.py's 20 MiB)
  {keepalive}
  server {{
    listen 127.0.0.1:{self.port} ssl http2;
    ssl_certificate {certs}/srv.pem;
    ssl_certificate_key {certs}/srv.key;
    location / {{ proxy_pass http://127.0.0.1:{upstream}; proxy_http_version 1.1; proxy_redirect off; }}
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.dir], stderr=subprocess.DEVNULL)
        for _ in range(200):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    break
            if self.proc.poll() is not None:
                raise RuntimeError(f"nginx did not start: {self.error_log()}")
            time.sleep(0.05)
        else:
            raise RuntimeError("nginx did not start")
        self.stop = threading.Event()
        self.storm = None
        if behaviour == "reload":
            self.storm = threading.Thread(target=self.reloads, daemon=True)
            self.storm.start()

    def reloads(self):
        # `nginx -s reload` is SIGHUP to the master.
        while not self.stop.wait(RELOAD_EVERY_S):
            self.proc.send_signal(signal.SIGHUP)

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read().strip().splitlines()[-1:]
        except OSError:
            return ""

    def close(self):
        self.stop.set()
        if self.storm:
            self.storm.join()
        self.proc.send_signal(signal.SIGQUIT)  # nginx's graceful stop
        wait_or_kill(self.proc, 10)


# ---- the calls ----

def tool_call(method, name, policy):
    """The tool and its words for one call of a method on the bucket `name`."""
    return {"GET": ("qorb_bucket_get", [name]), "POST": ("qorb_bucket_create", [name]),
            "PATCH": ("qorb_bucket_update", [name, "--description", "d"]),
            "PUT": ("qorb_bucket_policy_set", [name, "--file", policy]),
            "DELETE": ("qorb_bucket_delete", [name])}[method]


def command_line(tool, words):
    """The command line of a tool call: qorb_bucket_policy_set x -> qorb bucket policy set x."""
    return [*tool.split("_"), *words]


def established(pid, peers):
    """Established TCP connections of a process (its sockets' inodes in /proc/<pid>/net/tcp and tcp6), per
    peer: `peers` maps (address, port) to a name; connections to others count under "other"."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    counts = dict.fromkeys(peers.values(), 0)
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[3] == "01" and cols[9] in inodes:
                    name = peers.get(peer_of(cols[2]), "other")
                    counts[name] = counts.get(name, 0) + 1
    return counts


def peer_of(column):
    """(address, port) of a /proc/net/tcp address column ("0100007F:1F90"; IPv4 only, in host order)."""
    address, port = column.split(":")
    if len(address) != 8:
        return (address, int(port, 16))
    return (socket.inet_ntoa(struct.pack("<I", int(address, 16))), int(port, 16))


class McpSession:
    """Tool calls of one `<program> mcp`; a failed call is counted, a call with no reply ends the cell."""

    def __init__(self, program, env):
        # Standard error is kept for the words of a process that ended.
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([program, "mcp"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, bufsize=0)
        self.replies = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "0"}})
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def read(self):
        for line in io.BufferedReader(self.proc.stdout):
            self.replies.put(line)
        self.replies.put(b"")

    def request(self, method, params):
        self.next_id += 1
        try:
            self.proc.stdin.write((json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                               "params": params}) + "\n").encode())
            reply = self.replies.get(timeout=CALL_LIMIT_S)
        except (queue.Empty, BrokenPipeError):
            reply = b""
        if not reply:
            raise RuntimeError(f"`{self.proc.args[0]} mcp` gave no reply to {method} within {CALL_LIMIT_S} s,"
                               f" or ended ({self.ending()})")
        reply = json.loads(reply)
        if "error" in reply:
            raise RuntimeError(f"protocol error: {reply['error']}")
        return reply["result"]

    def ending(self):
        """How the process ended, and the end of what it wrote to standard error."""
        try:
            status = self.proc.wait(timeout=1)
        except subprocess.TimeoutExpired:
            status = "still running"
        self.stderr.seek(0)
        tail = self.stderr.read().decode(errors="replace").strip().splitlines()[-3:]
        return f"status {status}; standard error: {' | '.join(tail) or 'nothing'}"

    def call(self, tool, words):
        """(ms, error text or None)."""
        start = time.perf_counter()
        result = self.request("tools/call", {"name": tool, "arguments": {"args": words}})
        took = (time.perf_counter() - start) * 1000
        return took, (result["content"][0]["text"].strip() if result.get("isError") else None)

    def close(self):
        self.proc.stdin.close()
        wait_or_kill(self.proc, 30)


def run_anew(program, env, words):
    start = time.perf_counter()
    try:
        r = subprocess.run([program, *words], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=CALL_LIMIT_S, check=False)
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"`{program} {' '.join(words)}` took more than {CALL_LIMIT_S} s") from None
    took = (time.perf_counter() - start) * 1000
    if r.returncode == 0:
        return took, None
    text = r.stderr.decode(errors="replace").strip().splitlines()
    return took, text[-1] if text else f"status {r.returncode}"


def mounted(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


class MountReads:
    """Reads through one FUSE mount of bucket b1, served by `<program> qorb mount-daemon` (the process that
    `qorb mount` starts, run here so that its pid and its words are the benchmark's own), from one open of
    its object k1. A read that failed or gave wrong bytes is counted; one with no reply ends the cell."""

    def __init__(self, program, env, folder, data):
        self.data = data
        self.mount = os.path.join(folder, "mnt")
        os.mkdir(self.mount)
        self.fd = None
        # Page-aligned, as a reader that cares has it: how the kernel cuts a read depends on it.
        self.buf = mmap.mmap(-1, max(READ_SIZES))
        self.log = tempfile.TemporaryFile()
        # Killed when the cell's process ends, even one killed for taking too long: no daemon stays behind.
        # (setpriv execs the program, whose pid is then the daemon's.)
        self.proc = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", program, "qorb", "mount-daemon",
                                      "--", "b1", self.mount, "fuse"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log)
        try:
            until = time.monotonic() + MOUNT_LIMIT_S
            while not mounted(self.mount):
                if self.proc.poll() is not None or time.monotonic() > until:
                    raise RuntimeError(f"`{program} qorb mount-daemon` ended, or mounted nothing within"
                                       f" {MOUNT_LIMIT_S} s ({self.ending()})")
                time.sleep(0.05)
            self.fd = os.open(os.path.join(self.mount, "k1"), os.O_RDONLY)
            self.started = self.log.seek(0, os.SEEK_END)  # what it said as it started is no read's failure
        except BaseException:
            self.close()
            raise

    def ending(self):
        """How the daemon is, and the end of what it said."""
        status = self.proc.poll()
        return f"{'running' if status is None else f'status {status}'}; said: {' | '.join(self.said(3)) or 'nothing'}"

    def said(self, lines, since=0):
        self.log.seek(since)
        return self.log.read().decode(errors="replace").strip().splitlines()[-lines:]

    def read(self, offset, size):
        """(ms, error text or None) of one pread, its bytes checked."""
        view = memoryview(self.buf)[:size]
        # A read with no reply: the daemon is killed, which ends its file system's requests.
        watchdog = threading.Timer(CALL_LIMIT_S, self.proc.kill)
        watchdog.start()
        error = None
        start = time.perf_counter()
        try:
            got = os.preadv(self.fd, [view], offset)
        except OSError as e:
            got, error = 0, e.strerror
        finally:
            watchdog.cancel()
        took = (time.perf_counter() - start) * 1000
        if self.proc.poll() is not None:
            raise RuntimeError(f"a read of {size} at {offset} had no reply within {CALL_LIMIT_S} s, or the mount"
                               f" daemon ended ({self.ending()})")
        if error is None and got != size:
            error = f"{got} bytes"
        elif error is None and view != self.data[offset:offset + size]:
            error = "wrong bytes"
        if error:
            # The daemon's last words say why, where it said anything since it started.
            last = self.said(1, self.started)
            return took, f"read of {size} at {offset}: {error}" + (f" (daemon: {last[0]})" if last else "")
        return took, None

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        if mounted(self.mount):
            for tool in (["fusermount3", "-uz"], ["umount", "-l"]):
                if subprocess.run([*tool, self.mount], capture_output=True, check=False).returncode == 0:
                    break
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        wait_or_kill(self.proc, 10)
        self.log.close()
        self.buf.close()


def origins_of(behaviour):
    """The origins of a cell's side: [(name, the behaviour of its server and front)]."""
    if behaviour.startswith("redirect-other:"):
        return [("A", "none"), ("B", "none")]
    if behaviour.endswith("+other"):
        closes = behaviour.removesuffix("+other")
        return [("A", closes), ("B", closes)]
    if behaviour == "renew":
        return [("A", "none"), ("IdP", "none")]
    return [("A", behaviour)]


def away_status(behaviour):
    """The status with which origin A sends calls to B in its redirected rounds, or None."""
    if behaviour.startswith("redirect-other:"):
        return int(behaviour.split(":")[1])
    return 307 if behaviour.endswith("+other") else None


class Side:
    """One build in one cell: its origins, fronts, relays and session (mcp: the tool calls' process; mount:
    the mount's reads); what it measured."""

    def __init__(self, letter, program, cell, work, delay_ms, data=None):
        self.letter, self.program, self.cell, self.work = letter, program, cell, work
        front, behaviour, self.method, self.mode = cell
        self.behaviour = behaviour
        self.fronts, self.origins, self.relays = [], {}, {}
        self.session = None
        self.data = data  # mount: the object's bytes
        try:
            self.start(front, behaviour, work, delay_ms)
        except BaseException:
            # Nothing of a side that did not start stays behind: no relay, no front, no mount.
            self.close()
            raise

    def start(self, front, behaviour, work, delay_ms):
        tls = None
        if front != "h1":
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(os.path.join(work, "srv.pem"), os.path.join(work, "srv.key"))
            tls.set_alpn_protocols(["http/1.1"])
        scheme = "http" if front == "h1" else "https"
        for name, kind in origins_of(behaviour):
            if name == "IdP":
                # HTTP/1.1 (over TLS where storage is), as identity providers commonly are.
                self.origins[name] = Idp(tls)
                port = self.origins[name].port
            else:
                redirect = behaviour.startswith("redirect:")
                serves = (kind if front in ("h1", "h1tls") or redirect else "none", tls if front == "h1tls" else None)
                self.origins[name] = MountOrigin(*serves, self.data) if self.mode == "mount" else Origin(*serves)
                port = self.origins[name].port
                if front == "h2node":
                    self.fronts.append(NodeFront(kind, work, port))
                    port = self.fronts[-1].port
                elif front == "h2nginx":
                    self.fronts.append(NginxFront(kind, work, port, work))
                    port = self.fronts[-1].port
            self.relays[name] = HostRelay(port, delay_ms, HOSTS[name])
        url = lambda name: f"{scheme}://{HOSTS[name]}:{self.relays[name].port}"
        if "B" in self.origins:
            self.origins["A"].away_to = (away_status(behaviour), url("B"))
        self.home = tempfile.mkdtemp(dir=work)
        self.env = {"HOME": self.home, "PATH": "/usr/local/bin:/usr/bin:/bin", "TZ": "UTC",
                    "TAVRI_AUTH_URL": "http://127.0.0.1:9", "QORB_API_ENDPOINT": url("A"), "QORB_TOKEN": "t"}
        if "IdP" in self.origins:
            # A stored login whose token has expired: the first call renews it, and so does each after.
            del self.env["QORB_TOKEN"]
            self.env["TAVRI_AUTH_URL"] = url("IdP")
            folder = os.path.join(self.home, ".config", "ruridez-evu")
            os.makedirs(folder, mode=0o700)
            fd = os.open(os.path.join(folder, "config.yaml"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write("global:\n  token: a0\n  refresh_token: r0\n  token_expires_at: 1\n  auth_method: user\n")
        self.policy = os.path.join(work, "policy.json")
        self.calls = self.failures = 0
        self.first_failure = ""
        self.ms, self.get_ms = [], []  # per round, the call's time
        self.held = None
        self.n = 0
        if self.mode == "mcp":
            self.session = McpSession(self.program, self.env)
        elif self.mode == "mount":
            # The mount reads its settings from the file, as a user's mount does: the endpoint (the front) and
            # a token.
            del self.env["QORB_API_ENDPOINT"], self.env["QORB_TOKEN"]
            folder = os.path.join(self.home, ".config", "ruridez-evu")
            os.makedirs(folder, mode=0o700)
            with open(os.path.join(folder, "config.yaml"), "w") as f:
                f.write(f"qorb:\n  api_endpoint: {url('A')}\ntoken: t\n")
            self.reads = 0
            self.rng = random.Random(OBJECT_SEED)  # every side reads the same ranges
            self.residues = self.rng.sample(range(0, 4096, 16), 256)  # each read's offset modulo a page, in turn
            self.session = MountReads(self.program, self.env, self.home, self.data)

    def count(self, error):
        self.calls += 1
        if error:
            self.failures += 1
            self.first_failure = self.first_failure or error

    def round(self, r):
        """Before round r: whether A sends its calls to B in it."""
        if "B" in self.origins:
            self.origins["A"].away = r % AWAY_EVERY == 1

    def step(self, gap, primed):
        """One call of the cell's method; mcp: `gap` seconds after the reply to a GET if primed (or after
        the side's last call), and two GETs after it."""
        self.n += 1
        name = f"{self.letter}{self.n}"
        method = METHODS[(self.n - 1) % len(METHODS)] if self.method == TURNS else self.method
        tool, words = tool_call(method, name, self.policy)
        if self.mode == "anew":
            took, error = run_anew(self.program, self.env, command_line(tool, words))
            self.count(error)
            self.ms.append(took)
            return
        if self.mode == "mount":
            self.read_step(gap, primed)
            return
        if primed:
            self.count(self.session.call(*tool_call("GET", f"{name}g0", self.policy))[1])
        time.sleep(gap)
        took, error = self.session.call(tool, words)
        self.count(error)
        self.ms.append(took)
        for i in (1, 2):
            took, error = self.session.call(*tool_call("GET", f"{name}g{i}", self.policy))
            self.count(error)
            if i == 1:
                self.get_ms.append(took)

    def next_read(self):
        """(offset, size) of the side's next read: the sizes in turn, at an offset whose place in its page no
        other read of the side has (each range asked for is unique)."""
        size = READ_SIZES[self.reads % len(READ_SIZES)]
        residue = self.residues[self.reads % len(self.residues)]
        self.reads += 1
        return self.rng.randrange((OBJECT_BYTES - size - residue) // 4096 + 1) * 4096 + residue, size

    def read_step(self, gap, primed):
        """A mount's step: READS_PER_STEP reads, `gap` seconds after a read if primed (or after the side's
        last step), each timed."""
        if primed:
            self.count(self.session.read(*self.next_read())[1])
        time.sleep(gap)
        for _ in range(READS_PER_STEP):
            took, error = self.session.read(*self.next_read())
            self.count(error)
            self.ms.append(took)

    def hold(self):
        """The connections the mcp process or the mount daemon holds now, per origin, once the server's
        closes after its last reply came."""
        if self.session:
            time.sleep(HELD_SETTLE_S)
            self.held = established(self.session.proc.pid,
                                    {(r.host, r.port): name for name, r in self.relays.items()})

    def close(self):
        """Closes everything; gives the connections each relay accepted."""
        opened = {}
        try:
            if self.session:
                self.session.close()
        finally:
            for name, relay in self.relays.items():
                opened[name] = relay.close()
            for front in self.fronts:
                front.close()
            for origin in self.origins.values():
                origin.close()
        return opened

    def finish(self):
        """Closes everything; gives the side's figures."""
        opened = self.close()
        med = lambda xs: round(statistics.median(xs), 1) if xs else None
        held = self.held
        if held is not None and set(held) == {"A"}:
            held = held["A"]
        figures = {"calls": self.calls, "failures": self.failures, "first_failure": self.first_failure,
                   "twice": sum(o.received_twice() for o in self.origins.values()),
                   "opened": opened if len(opened) > 1 else opened["A"], "held": held, "ms": med(self.ms),
                   "get_ms": med(self.get_ms), "ms_rounds": self.ms, "get_ms_rounds": self.get_ms}
        if "IdP" in self.origins:
            # A session renews before each call and once as it starts; a process once, as it starts.
            figures["renewals"] = self.origins["IdP"].renewals
            figures["renewals_wanted"] = self.calls + (1 if self.session else 0)
            figures["renewals_refused"] = self.origins["IdP"].refused
        return figures


def plan_of(cell, whole):
    """(rounds, gap before the method's call in round i, whether a GET (mount: a read) comes before the
    gap)."""
    _, behaviour, _, mode = cell
    if mode == "anew":
        return 12, lambda i: 0, False
    if behaviour.startswith("idle:"):
        # The gap counts from a reply on the side's own connection, not from its last round: the other side's
        # round came between.
        idle = float(behaviour.split(":")[1])
        return 8 if whole else 4, lambda i: idle + IDLE_OFFSETS_S[i % len(IDLE_OFFSETS_S)], True
    if behaviour == "ping":
        return 12 if whole else 8, lambda i: PING_GAP_S, False
    return 16 if whole else 12, lambda i: 0, False


def run_cell(job):
    """One cell, in this process: every side's figures. In each round every side makes one step."""
    cell = tuple(job["cell"])
    programs = job["programs"]
    rounds, gap, primed = plan_of(cell, job["all"])
    # Mount cells: the object every side's origins serve, read as a memoryview so that a range costs no copy.
    data = memoryview(random.Random(OBJECT_SEED).randbytes(OBJECT_BYTES)) if cell[3] == "mount" else None
    sides = {}
    try:
        for i, (name, program) in enumerate(programs.items()):
            sides[name] = Side(chr(ord("a") + i), program, cell, job["work"], job["delay_ms"], data)
        names = list(sides)
        for r in range(rounds):
            # The first side changes each round, so that a change of the machine's load falls on every side
            # alike; not where a step is primed, where a side's steps must never follow each other (its
            # connection would still be open from the one before).
            shift = 0 if primed else r % len(names)
            for name in names[shift:] + names[:shift]:
                sides[name].round(r)
                sides[name].step(gap(r), primed)
                if r == rounds - 1:
                    sides[name].hold()
    finally:
        figures = {}
        for name, side in sides.items():
            figures[name] = side.finish()
    return figures


# ---- the table ----

def more(a, b, key, behaviour):
    """Whether the count a is worse than b."""
    if behaviour == "reload" and key != "twice":
        # The storm falls differently on each side and run: only a clear difference counts.
        return a > b + max(1, 0.5 * b)
    if key == "opened":
        return a > b + max(1, 0.1 * b)
    return a > b


def per_origin(value):
    """Connections per origin: a figure of a cell with one origin is A's."""
    return value if isinstance(value, dict) else {"A": value}


def flags(this, other, behaviour):
    """What of `this` side's figures of one run look worse than `other`'s. Connections held count per
    origin (more held to any one origin is worse); connections opened, all origins together."""
    what = []
    # A side whose calls failed where the other's went through did less: its connections and times say
    # nothing of the calls the other made.
    same_work = this["failures"] == other["failures"]
    for key, word in COUNTS:
        a, b = this[key], other[key]
        if a is None or b is None or (key == "opened" and (not same_work or behaviour == "reload")):
            continue  # the connections a storm makes a side open are the storm's doing
        a, b = per_origin(a), per_origin(b)
        if key == "held":
            bad = any(more(a.get(o, 0), b.get(o, 0), key, behaviour) for o in {**a, **b})
        else:
            bad = more(sum(a.values()), sum(b.values()), key, behaviour)
        if bad:
            what.append(word)
    if same_work:
        what += [word for key, word in TIMES if slower(this, other, key)]
    return what


def worse(this, other, behaviour):
    """What of `this` side's figures is worse than `other`'s: failures and requests received twice over
    both runs of the cell, the rest where both runs agree (a cell gets its second run, "again", when any
    of its figures looked worse in the first)."""
    if "again" not in this:
        return []
    first, again = flags(this, other, behaviour), flags(this["again"], other["again"], behaviour)
    what = []
    for key, word in COUNTS + TIMES:
        if key in ("failures", "twice"):
            if more(this[key] + this["again"][key], other[key] + other["again"][key], key, behaviour):
                what.append(word)
        elif word in first and word in again:
            what.append(word)
    return what


def slower(this, other, key):
    """Whether `this` side's median of `key` is slower than `other`'s beyond noise: by more than 10 % and
    2 ms, and in most rounds (each round's calls of the sides came one after the other, so a change of the
    machine's load falls on both)."""
    a, b = this[key], other[key]
    pairs = list(zip(this[key + "_rounds"], other[key + "_rounds"]))
    return (a is not None and b is not None and a > b * 1.1 and a - b > 2
            and sum(x > y for x, y in pairs) >= SLOWER_ROUNDS * len(pairs))


def cell_name(cell):
    return " ".join(cell)


def show_one(v):
    """A figure; connections per origin joined by "+" (A+B or A+IdP)."""
    if isinstance(v, dict):
        return "+".join(show_one(x) for x in v.values())
    return "-" if v is None else (f"{v:.1f}" if isinstance(v, float) else str(v))


def show(values):
    return "/".join(show_one(v) for v in values)


def header(names):
    order = "/".join(names)
    print(f"Each figure: {order}; connections opened and held in cells of two origins: A+B, or A+IdP (renew)")
    print(f"{'front':<8} {'behaviour':<18} {'method':<6} {'mode':<5} | {'calls':>9} {'fail':>7} {'twice':>5}"
          f" {'opened':>11} {'held':>9} {'ms':>11} {'GET ms':>11} | mark")


def row(cell, figures, names):
    f = [figures[n] for n in names]
    get = lambda key: show([x[key] for x in f])
    marks = []
    for other in names[1:]:
        bad = worse(figures[THIS], figures[other], cell[1])
        good = worse(figures[other], figures[THIS], cell[1])
        suffix = f" than {other}" if len(names) > 2 else ""
        for what, words in (("WORSE", bad), ("better", good)):
            if words:
                # Each figure as the second run had it.
                again = ", ".join(f"{w} {show([figures[n]['again'][KEY_OF[w]] for n in (THIS, other)])}"
                                  for w in words)
                marks.append(f"{what} ({', '.join(words)}; again {again}){suffix}")
    front, behaviour, method, mode = cell
    print(f"{front:<8} {behaviour:<18} {method:<6} {mode:<5} | {get('calls'):>9} {get('failures'):>7}"
          f" {get('twice'):>5} {get('opened'):>11} {get('held'):>9} {get('ms'):>11} {get('get_ms'):>11} |"
          f" {'; '.join(marks)}", flush=True)
    return bool([m for m in marks if m.startswith("WORSE")]), bool([m for m in marks if m.startswith("better")])


def renewals(name, f):
    refused = f" ({f['renewals_refused']} refused)" if f["renewals_refused"] else ""
    return f"{name} {f['renewals']} of {f['renewals_wanted']}{refused}"


def run_cell_process(job, timeout):
    """A cell in a process of its own (its servers' threads stay apart from other cells'): its figures or
    the error, and the seconds it took. A cell where any side's figures look worse than another's runs once
    more, its figures kept as each side's "again": on a busy machine noise passes any single test now and
    then, and the matrix has hundreds of cells."""
    started = time.monotonic()
    figures, error = cell_process(job, timeout)
    if figures and any(flags(figures[a], figures[b], job["cell"][1]) for a in figures for b in figures if a != b):
        again, error = cell_process(job, timeout)
        if again:
            for name, f in figures.items():
                f["again"] = again[name]
        else:
            figures = None
    return figures, error, time.monotonic() - started


def cell_process(job, timeout):
    try:
        r = subprocess.run([sys.executable, os.path.abspath(__file__), "--cell", json.dumps(job)],
                           capture_output=True, text=True, timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        return None, f"took more than {timeout} s"
    if r.returncode != 0:
        lines = r.stderr.strip().splitlines()
        return None, lines[-1] if lines else f"status {r.returncode}"
    lines = r.stdout.strip().splitlines()
    if not lines:
        return None, "the cell gave no figures"
    return json.loads(lines[-1]), None


def certify_hosts(work):
    """The server certificate of trust_own_authority again, for every origin's address."""
    with open(os.path.join(work, "ext"), "w") as f:
        f.write("subjectAltName=" + ",".join(f"IP:{h}" for h in HOSTS.values()) + "\n")
    subprocess.run(["openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-out", "srv.pem", "-days", "2", "-extfile", "ext"],
                   cwd=work, check=True, capture_output=True)


def sides_of(program, before):
    """This build's program and each --before NAME=PROGRAM, by name, each checked to be built."""
    programs = {THIS: os.path.abspath(program)}
    for b in before:
        name, sep, path = b.partition("=")
        if not sep or not name or name in programs:
            sys.exit(f"--before {b}: want NAME=PROGRAM, each NAME once")
        programs[name] = os.path.abspath(path)
    for p in programs.values():
        if not os.access(p, os.X_OK):
            sys.exit(f"{p}: not built")
    return programs


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--cell":
        job = json.loads(sys.argv[2])
        try:
            print(json.dumps(run_cell(job)))
        except RuntimeError as e:
            sys.exit(f"{cell_name(job['cell'])}: {e}")
        return

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program", help="this build's release program")
    ap.add_argument("--before", action="append", default=[], metavar="NAME=PROGRAM")
    ap.add_argument("--all", action="store_true", help="the whole matrix (default: a quick subset)")
    # A cell mostly waits (on the relay's delay, a server's idle time): more cells than CPUs keep them busy.
    ap.add_argument("--jobs", type=int, default=min(16, 4 * len(os.sched_getaffinity(0))),
                    help="cells run at a time (default: 4 per CPU this process may use, at most 16)")
    ap.add_argument("--delay-ms", type=float, default=10.0, help="the relay's delay each way")
    ap.add_argument("--only", action="append", default=[], metavar="TEXT",
                    help="only cells whose name contains TEXT (every one given)")
    args = ap.parse_args()

    programs = sides_of(args.program, args.before)
    if len(programs) < 2:
        sys.exit("peer_matrix.py: give another build with --before NAME=PROGRAM")
    for tool in ("node", "nginx", "openssl", "unshare"):
        if not any(os.access(os.path.join(d, tool), os.X_OK) for d in
                   os.environ.get("PATH", "/usr/bin").split(":") + ["/usr/sbin", "/sbin"]):
            sys.exit(f"peer_matrix.py: {tool} not found (nginx: apt-get install nginx-light)")
    if args.jobs < 1:
        sys.exit("--jobs wants 1 or more")
    os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    own_mount_namespace()

    cells = [c for c in (all_cells() if args.all else quick_cells())
             if all(t in cell_name(c) for t in args.only)]
    if not cells:
        sys.exit("peer_matrix.py: no cell matches --only")
    if any(c[3] == "mount" for c in cells) and not os.path.exists("/dev/fuse"):
        sys.exit("peer_matrix.py: mount cells need /dev/fuse (and root); --only mcp or --only anew leaves them out")
    names = list(programs)
    started = time.monotonic()
    print(f"{'Whole matrix' if args.all else 'Quick subset'}: {len(cells)} cells, {args.delay_ms:g} ms each way,"
          f" {args.jobs} at a time; {', '.join(f'{n} = {p}' for n, p in programs.items())}")
    with tempfile.TemporaryDirectory(prefix="rz-peers-") as work:
        trust_own_authority(work)
        certify_hosts(work)
        with open(os.path.join(work, "policy.json"), "w") as f:
            f.write('{"statements": []}\n')
        specs = [{"cell": c, "programs": programs, "work": work, "delay_ms": args.delay_ms, "all": args.all}
                 for c in cells]
        header(names)
        worse_cells = better_cells = 0
        cell_seconds = []
        broken = []
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs)
        try:
            futures = [pool.submit(run_cell_process, s, 900) for s in specs]
            for cell, future in zip(cells, futures):  # in the matrix's order, each as soon as it is there
                figures, error, seconds = future.result()
                cell_seconds.append(seconds)
                if error:
                    broken.append(f"{cell_name(cell)}: {error}")
                    print(f"{cell[0]:<8} {cell[1]:<18} {cell[2]:<6} {cell[3]:<5} | benchmark failed: {error}",
                          flush=True)
                    continue
                w, b = row(cell, figures, names)
                worse_cells += w
                better_cells += b
                for name in names:
                    failure = figures[name]["first_failure"] or figures[name].get("again", {}).get("first_failure")
                    if failure:
                        print(f"    {name}: first failure: {failure[:160]}")
                if "renewals" in figures[THIS]:
                    # The cell is what it says only where every call renewed.
                    print("    renewals at the IdP: " + ", ".join(renewals(name, figures[name]) for name in names))
        finally:
            pool.shutdown(cancel_futures=True)  # on an error here, the cells not started yet are not
    took = time.monotonic() - started
    print(f"Summary: {worse_cells} of {len(cells)} cells WORSE, {better_cells} better"
          f" ({THIS} beside {', '.join(names[1:])}); {took / 60:.1f} min ({sum(cell_seconds) / 60:.1f} min of"
          f" cells, the longest {max(cell_seconds):.0f} s)")
    print(subprocess.run(["uptime"], capture_output=True, text=True, check=False).stdout.strip())
    if broken:
        sys.exit(f"peer_matrix.py: {len(broken)} cells could not be measured; the first: {broken[0]}")


if __name__ == "__main__":
    main()

"""The well-behaved servers of the peer matrix (origins, fronts, an identity provider) and the sides that
call them (tool calls, one-shot processes, mount reads)."""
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
import tempfile
import threading
import time
import urllib.parse

from lib.mounts import mounted
from lib.relays import HostRelay
from lib.wire import free_port, read_request_head, wait_or_kill
from lib.servers import ThreadedServer

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # bench/


# Where each origin listens (its relay): a client sees three hosts.
HOSTS = {"A": "127.0.0.1", "B": "127.0.0.2", "IdP": "127.0.0.3"}

AWAY_EVERY = 3  # rounds: A sends the calls of every 3rd round to B

RENEW_EXPIRES_S = 30  # a session renews a token that expires within a minute, before each call

METHODS = ["GET", "POST", "PATCH", "PUT", "DELETE"]

TURNS = "turns"  # the methods in turn, call by call, as a session of bucket calls goes

PING_EVERY_S = 0.3

RELOAD_EVERY_S = 0.4

HELD_SETTLE_S = 0.1


# Mount reads: the sizes in turn, into a page-aligned buffer, so that the kernel cuts a large read into pieces
# that start at its offset plus whole pages (its largest FUSE read). No two of a side's reads have offsets
# alike modulo a page, so no two pieces ask for the same range: a range received twice is a resend.
READ_SIZES = [4 << 10, 64 << 10, 256 << 10, 1 << 20]

READS_PER_STEP = 3

OBJECT_BYTES = 16 << 20

OBJECT_SEED = 385

MOUNT_LIMIT_S = 20  # a mount that has not appeared by then failed

CALL_LIMIT_S = 60  # a call that takes longer has hung: the benchmark fails


def bucket_of(target, body):
    path = target.split("?")[0].removeprefix("/moved")
    parts = path.split("/")
    if len(parts) >= 4 and parts[1:3] == ["admin", "buckets"]:
        return parts[3]
    try:
        return json.loads(body).get("name", "")
    except (ValueError, AttributeError):
        return ""


class Origin(ThreadedServer):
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
        super().__init__()

    def admit(self, conn):
        self.accepted += 1
        if self.behaviour == "reset-taken" and self.accepted % 2 == 0:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return False
        return True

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


def certify_hosts(work):
    """The server certificate of trust_own_authority again, for every origin's address."""
    with open(os.path.join(work, "ext"), "w") as f:
        f.write("subjectAltName=" + ",".join(f"IP:{h}" for h in HOSTS.values()) + "\n")
    subprocess.run(["openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-out", "srv.pem", "-days", "2", "-extfile", "ext"],
                   cwd=work, check=True, capture_output=True)

#!/usr/bin/env python3
"""Requests that are not idempotent against servers that close idle connections.

  bench/idle_close.py <program> [<program>...] [--logins N] [--calls N]
                      [--idle S] [--delay S] [--tls | --http2]

A server here (HTTP/1.1, keep-alive) closes each kept connection once it has
been idle --idle seconds (1), as nginx's keepalive_timeout does, with
--delay seconds (0.01) each way between it and the client, made by the
server itself: a request that arrives on a kept connection later than
idle - delay after the last reply would have met the closed connection, so
the connection is reset unread (the request never reached the server); with
no request, the connection closes at idle + delay. Each reply waits 2 x
delay. The server is both the identity provider (device flow: "auth/device",
then token polls, "authorization_pending" twice, then a token) and the
storage API. With --tls it speaks HTTP/1.1 over TLS, with a certificate
authority made here (as for --http2, below).

Per program:
  login   --logins device-flow logins (`auth login --web`, poll interval 1 s);
  mcp     --calls tool calls in one `<program> mcp`, each 1 s after the
          last reply, taking every method the storage API uses in turn:
          bucket list (GET), create (POST), update (PATCH), policy set (PUT)
          and policy delete (DELETE).
With --http2 the server is bench/h2_idle_server.js instead (Node's http2
module over TLS, h2 alone; its idle close is a GOAWAY and the close, a
request that crossed it gets them unanswered), with a certificate authority
made here bound over the system trust store in a mount namespace of the
benchmark's own (it starts itself anew under `unshare -m`; root); no
logins.
Reported: how many succeeded, the first failure, and the requests the
server read (each request reaches it once: reads equal requests made).
Ends with `uptime`.
"""
import argparse
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
from lib.tls import TRUST_STORE, make_authority, own_mount_namespace  # noqa: E402
from lib.wire import jwt, read_request_head  # noqa: E402
from lib.servers import ThreadedServer  # noqa: E402


HERE = os.path.dirname(os.path.abspath(__file__))
REALM = "/realms/tavri/protocol/openid-connect/"


class IdleClosingServer(ThreadedServer):
    def __init__(self, idle, delay, tls=None):
        self.idle, self.delay, self.tls = idle, delay, tls
        self.lock = threading.Lock()
        self.reads = {}  # "METHOD path" -> count
        self.polls = {}  # device code -> token polls
        super().__init__()

    def answer(self, method, path, body):
        if path == REALM + "auth/device":
            code = f"d{time.monotonic_ns()}"
            return 200, {"device_code": code, "user_code": "WDJB-MJHT", "verification_uri": "https://id.test/d",
                         "expires_in": 60, "interval": 1}
        if path == REALM + "token":
            code = dict(p.split("=", 1) for p in body.decode().split("&")).get("device_code", "")
            with self.lock:
                self.polls[code] = self.polls.get(code, 0) + 1
                n = self.polls[code]
            if n <= 2:
                return 400, {"error": "authorization_pending"}
            claims = {"preferred_username": "ann", "organization": {"Acme": {"id": "org-1"}}}
            return 200, {"access_token": jwt(claims), "refresh_token": "r", "expires_in": 300}
        if method == "GET" and path == "/admin/buckets":
            return 200, {"buckets": []}
        if path.startswith("/admin/buckets"):
            return 200, {"name": "b1"}
        return 404, {"error": "not found"}

    def serve(self, conn):
        data = b""
        last = None  # when the last reply went
        try:
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
            while True:
                if last is not None and not data and not (self.tls and conn.pending()):
                    left = last + self.idle + self.delay - time.monotonic()
                    ready, _, _ = select.select([conn], [], [], max(left, 0))
                    if not ready:
                        return  # idle: closed
                    if time.monotonic() - last > self.idle - self.delay:
                        # The request met a connection the server had closed.
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        return
                request = read_request_head(conn, data)
                if request is None:
                    return
                method, path, fields, data = request
                length = int(fields.get("content-length", "0"))
                while len(data) < length:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                body, data = data[:length], data[length:]
                with self.lock:
                    key = f"{method} {path.split('?')[0]}"
                    self.reads[key] = self.reads.get(key, 0) + 1
                status, reply = self.answer(method, path.split("?")[0], body)
                text = json.dumps(reply).encode()
                time.sleep(2 * self.delay)
                conn.sendall(f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\n"
                             f"Content-Length: {len(text)}\r\n\r\n".encode() + text)
                last = time.monotonic()
        except OSError:
            pass
        finally:
            conn.close()

    def take_reads(self):
        with self.lock:
            reads, self.reads = self.reads, {}
            return reads


def logins(program, env, n):
    ok, first_error = 0, ""
    for _ in range(n):
        r = subprocess.run([program, "auth", "login", "--web"], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=120, check=False)
        if r.returncode == 0:
            ok += 1
        elif not first_error:
            first_error = r.stderr.strip().splitlines()[-1] if r.stderr.strip() else f"status {r.returncode}"
    return ok, first_error


class NodeHttp2Server:
    """bench/h2_idle_server.js, its reads counted from its output."""

    def __init__(self, work, idle, delay):
        make_authority(work)
        subprocess.run(["mount", "--bind", os.path.join(work, "ca.pem"), TRUST_STORE], check=True)
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "h2_idle_server.js"), os.path.join(work, "srv.pem"),
                                      os.path.join(work, "srv.key"), str(int(idle * 1000)),
                                      str(int(delay * 1000))], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.lock = threading.Lock()
        self.reads = {}
        threading.Thread(target=self.count, daemon=True).start()

    def count(self):
        for line in self.proc.stdout:
            if line.startswith("GOT "):
                key = line[4:].strip()
                with self.lock:
                    self.reads[key] = self.reads.get(key, 0) + 1

    def take_reads(self):
        time.sleep(0.2)  # the last lines
        with self.lock:
            reads, self.reads = self.reads, {}
            return reads


# The tool calls: every method of the storage API, in turn.
def tools_of(work):
    policy = os.path.join(work, "policy.json")
    with open(policy, "w") as f:
        f.write('{"statements": []}\n')
    return [("qorb_bucket_list", []), ("qorb_bucket_create", ["b1"]),
            ("qorb_bucket_update", ["b1", "--description", "d"]),
            ("qorb_bucket_policy_set", ["b1", "--file", policy]), ("qorb_bucket_policy_delete", ["b1"])]


def mcp_calls(program, env, n, tools):
    proc = subprocess.Popen([program, "mcp"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, bufsize=1)
    next_id = 0

    def request(method, params):
        nonlocal next_id
        next_id += 1
        proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": next_id, "method": method, "params": params}) + "\n")
        return json.loads(proc.stdout.readline())["result"]

    request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                           "clientInfo": {"name": "bench", "version": "0"}})
    proc.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    ok, first_error = 0, ""
    for i in range(n):
        tool, args = tools[i % len(tools)]
        result = request("tools/call", {"name": tool, "arguments": {"args": args}})
        if result.get("isError"):
            if not first_error:
                first_error = result["content"][0]["text"].strip()
        else:
            ok += 1
        time.sleep(1.0)
    proc.stdin.close()
    proc.wait(timeout=30)
    return ok, first_error


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("programs", nargs="+")
    ap.add_argument("--logins", type=int, default=6)
    ap.add_argument("--calls", type=int, default=40)
    ap.add_argument("--idle", type=float, default=1.0)
    ap.add_argument("--delay", type=float, default=0.01)
    ap.add_argument("--http2", action="store_true")
    ap.add_argument("--tls", action="store_true")
    args = ap.parse_args()
    if args.http2 or args.tls:
        own_mount_namespace()  # the trust store is bound over there
    with tempfile.TemporaryDirectory(prefix="rz-idle-") as work:
        tools = tools_of(work)
        if args.http2:
            server = NodeHttp2Server(work, args.idle, args.delay)
            base = f"https://127.0.0.1:{server.port}"
        elif args.tls:
            make_authority(work)
            subprocess.run(["mount", "--bind", os.path.join(work, "ca.pem"), TRUST_STORE], check=True)
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(os.path.join(work, "srv.pem"), os.path.join(work, "srv.key"))
            tls.set_alpn_protocols(["http/1.1"])
            server = IdleClosingServer(args.idle, args.delay, tls)
            base = f"https://127.0.0.1:{server.port}"
        else:
            server = IdleClosingServer(args.idle, args.delay)
            base = f"http://127.0.0.1:{server.port}"
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        for program in args.programs:
            home = tempfile.mkdtemp(dir=work)
            env = {"HOME": home, "PATH": f"{bin_dir}:/usr/local/bin:/usr/bin:/bin", "TZ": "UTC",
                   "TAVRI_AUTH_URL": base, "QORB_API_ENDPOINT": base, "QORB_TOKEN": "t"}
            print(program)
            if not args.http2:
                server.take_reads()
                ok, error = logins(program, env, args.logins)
                reads = server.take_reads()
                print(f"  login: {ok} of {args.logins} succeeded{'; first failure: ' + error if error else ''}")
                print(f"    server read: {json.dumps(reads, sort_keys=True)}")
            server.take_reads()
            ok, error = mcp_calls(program, env, args.calls, tools)
            reads = server.take_reads()
            print(f"  mcp: {ok} of {args.calls} calls succeeded{'; first failure: ' + error if error else ''}")
            print(f"    server read: {json.dumps(reads, sort_keys=True)}")
        if args.http2:
            server.proc.terminate()
            server.proc.wait(timeout=30)
    print(subprocess.run(["uptime"], capture_output=True, text=True, check=False).stdout.strip())


if __name__ == "__main__":
    main()

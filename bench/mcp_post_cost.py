#!/usr/bin/env python3
"""Cost of a POST-backed MCP tool call over TLS, this build beside others.

  bench/mcp_post_cost.py <build-dir> [--before NAME=PROGRAM]... [--runs N] [--rounds R]

`qorb bucket create` as a tool call of one `<program> mcp` per side, against
the fake storage server (tests/fake-storage-server) behind the TLS storage
peer (tests/peers/storage_tls/server.js, Node's http2 module; HTTP/2 and
HTTP/1.1 offered, HTTP/2 taken), with a certificate authority made here
(openssl) bound over the system trust store in a mount namespace of the
benchmark's own (it starts itself anew under `unshare -m`; root). Each
--before program (another build's release program, say main) is a further
side. Every side starts once; the sides then take turns in rounds of N calls
(the first side of a round changes each round), so that a change of the
machine's load falls on every side alike. Per round each side's median;
reported: the median over rounds of those, and per --before side the median
over rounds of the ratio this build / that side. Ends with `uptime`.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

TRUST_STORE = "/etc/ssl/certs/ca-certificates.crt"
HERE = os.path.dirname(os.path.abspath(__file__))


class McpSide:
    """`qorb bucket create` tool calls of one `<program> mcp`."""

    def __init__(self, program, env):
        self.proc = subprocess.Popen([program, "mcp"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.replies = self.proc.stdout
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "0"}})
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def request(self, method, params):
        self.next_id += 1
        self.proc.stdin.write((json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                           "params": params}) + "\n").encode())
        line = self.replies.readline()
        if not line:
            sys.exit(f"{self.proc.args[0]} ended early")
        reply = json.loads(line)
        if "error" in reply:
            sys.exit(f"protocol error: {reply['error']}")
        return reply["result"]

    def call(self):
        result = self.request("tools/call", {"name": "qorb_bucket_create",
                                             "arguments": {"args": [f"b{self.next_id}"]}})
        if result.get("isError"):
            sys.exit(f"the tool failed: {result['content'][0]['text']}")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def make_authority(work):
    """A CA and a server certificate for 127.0.0.1 it signed."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=work, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=bench CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj",
            "/CN=127.0.0.1")
    with open(os.path.join(work, "ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "srv.pem", "-days", "2", "-extfile", "ext")


def start(argv, what):
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().strip()
    if not line:
        sys.exit(f"{what} did not start")
    return proc, line


def run_rounds(sides, runs, rounds):
    """Per side, the median of each round (microseconds)."""
    for side in sides.values():  # warm up: first connections, TLS sessions
        for _ in range(5):
            side.call()
    per_round = {name: [] for name in sides}
    names = list(sides)
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            times = []
            for _ in range(runs):
                begin = time.perf_counter()
                sides[name].call()
                times.append((time.perf_counter() - begin) * 1e6)
            per_round[name].append(statistics.median(times))
    return per_round


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_dir")
    ap.add_argument("--before", action="append", default=[], metavar="NAME=PROGRAM")
    ap.add_argument("--runs", type=int, default=100, help="calls per side and round")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    program = os.path.join(args.build_dir, "src", "ruridez-evu")
    fake = os.path.join(args.build_dir, "tests", "fake-storage-server")
    before = dict(b.split("=", 1) for b in args.before)
    for p in [program, fake, *before.values()]:
        if not os.access(p, os.X_OK):
            sys.exit(f"{p}: not built")
    if os.environ.get("RZ_BENCH_NAMESPACE") != "1":
        # The trust store is bound over in a mount namespace of our own.
        os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable, *sys.argv],
                   dict(os.environ, RZ_BENCH_NAMESPACE="1"))

    with tempfile.TemporaryDirectory(prefix="rz-bench-") as work:
        make_authority(work)
        subprocess.run(["mount", "--bind", os.path.join(work, "ca.pem"), TRUST_STORE], check=True)
        script = os.path.join(work, "script.json")
        with open(script, "w") as f:
            json.dump({"replies": [{"method": "POST", "target": "/admin/buckets", "status": 200,
                                    "body": '{"name":"b"}', "headers": {"Content-Type": "application/json"}}]}, f)
        procs = []
        try:
            storage, port = start([fake, "--script", script], "the fake storage server")
            procs.append(storage)
            front, line = start(["node", os.path.join(HERE, "..", "tests", "peers", "storage_tls", "server.js"),
                                 os.path.join(work, "srv.pem"), os.path.join(work, "srv.key"), port],
                                "the TLS front")
            procs.append(front)
            endpoint = "https://127.0.0.1:" + line.split()[1]
            env = {"HOME": work, "PATH": "/usr/local/bin:/usr/bin:/bin", "TZ": "UTC",
                   "TAVRI_AUTH_URL": "http://127.0.0.1:9", "QORB_API_ENDPOINT": endpoint, "QORB_TOKEN": "t"}
            sides = {"this build": McpSide(program, env)}
            for name, p in before.items():
                sides[name] = McpSide(p, env)
            try:
                per_round = run_rounds(sides, args.runs, args.rounds)
            finally:
                for side in sides.values():
                    side.close()
        finally:
            for p in procs:
                p.terminate()
                p.wait(timeout=30)
    print(f"POST-backed tool call over TLS (qorb bucket create), {args.rounds} rounds of {args.runs}")
    for name, medians in per_round.items():
        print(f"  {name:<24} median {statistics.median(medians):9.1f} us"
              f"   (rounds: {' '.join(f'{m:.0f}' for m in medians)})")
    for name in before:
        ratio = statistics.median(t / b for t, b in zip(per_round["this build"], per_round[name]))
        print(f"  ratio this build / {name}: {ratio:.2f}")
    print(subprocess.run(["uptime"], capture_output=True, text=True, check=False).stdout.strip())


if __name__ == "__main__":
    main()

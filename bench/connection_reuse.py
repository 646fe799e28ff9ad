#!/usr/bin/env python3
"""Connection reuse over a network with latency, this build beside others.

  bench/connection_reuse.py <program> [--before NAME=PROGRAM]... [--runs N] [--rounds R]
                            [--ping-runs N] [--delay-ms D] [--front node|nginx|both]
                            [--scenarios 1234] [--fake PROGRAM]

<program> is this build's release program (build/src/ruridez-evu); each
--before program (another build's, say 41b6bcd's) is a further side. The
storage API is the fake storage server (tests/fake-storage-server beside
<program>'s build, or --fake) behind a TLS + HTTP/2 front: the TLS storage
peer (tests/peers/storage_tls/server.js, Node, no TLS session resumed) or
nginx (TLS 1.3, sessions resumed), with a certificate authority made here
whose certificate is added to the system's trust store, bound over it in a
mount namespace of the benchmark's own (it starts itself anew under
`unshare -m`; root). Between each side and the front sits a relay of its own
(bench/latency_relay.py) that passes every byte on D ms (10) later in each
direction and holds a new connection's first bytes one round trip more, as a
TCP handshake costs them: a stand-in for a network with a 2 x D round trip.
The relay counts the connections it accepted: the connections each side
opened.

  1. Tool calls in one `<program> mcp` per side: a POST-backed call (qorb
     bucket create), a GET-backed call (qorb bucket list), and a GET right
     after a POST (the GET's time alone); then the GET right after the first
     POST of a new `<program> mcp` (one per call: the GET's time alone, the
     first of its kind, with no connection kept from an earlier GET).
     Through the relay, and through it with no delay (loopback).
  2. The GET-backed call against a front that sends an HTTP/2 PING every
     0.3 s on each idle connection (bench/h2_ping_front.js), 0.5 s between
     calls, no warm-up call: a build that keeps its connection uses one.
  3. `<program> qorb vector store create -b b1` run as a process (a
     ConfigureEngine POST, then a GetEngine GET): its wall time.
  4. Trust-store reads per process, under strace: how often the system's
     bundle (/etc/ssl/certs/ca-certificates.crt) is opened and read whole,
     and how many files of the hashed folder (/etc/ssl/certs/<hash>.N) are
     looked up, in one `<program> mcp` that makes 3 POST-backed and 3
     GET-backed calls in turn, and in one `qorb vector store create`;
     behind each front, with no relay.

Every side starts once per row; the sides then take turns in rounds (the
first side of a round changes each round), so that a change of the
machine's load falls on every side alike. Per round each side's median;
reported per row: the median over rounds of those, the median over rounds
of the ratio this build / each other side, and the connections each side's
relay counted for its calls (warm-up calls included). Ends with a summary
table and `uptime`. Needs node, nginx, openssl, strace and unshare.
"""
import argparse
import glob
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from lib.mcp import AnewSide, McpSide, run_and_close  # noqa: E402
from lib.relays import Relay  # noqa: E402
from lib.tls import TRUST_STORE, own_mount_namespace, start, start_front, trust_own_authority  # noqa: E402


HERE = os.path.dirname(os.path.abspath(__file__))
THIS = "this build"
POST = ("qorb_bucket_create", ["b1"])
GET = ("qorb_bucket_list", [])
STORE_CREATE = ["qorb", "vector", "store", "create", "-b", "b1"]
PING_EVERY_MS = 300
PING_GAP_S = 0.5


def fake_script(work):
    """The replies the scenarios need, each repeating: the store is provisioned at the first poll."""
    engine = {"bucket": "b1", "mode": "auto"}
    replies = [("POST", "/admin/buckets", {"name": "b1"}), ("GET", "/admin/buckets", {"buckets": []}),
               ("POST", "/b1/vector", engine),
               ("GET", "/b1/vector", dict(engine, lumbraEndpoint="lum:19530", lumbraDbName="db1"))]
    path = os.path.join(work, "script.json")
    with open(path, "w") as f:
        json.dump({"replies": [{"method": m, "target": t, "status": 200, "body": json.dumps(body),
                                "headers": {"Content-Type": "application/json"}} for m, t, body in replies]}, f)
    return path


class ToolCalls(McpSide):
    """Tool calls of one `<program> mcp`, in a plan of (tool, timed) steps; a call gives the timed steps' time."""

    def __init__(self, program, env, plan, gap=0.0):
        super().__init__(program, plan[0][0][0], plan[0][0][1], env)
        self.plan, self.gap = plan, gap

    def call(self):
        time.sleep(self.gap)
        took = 0.0
        for (tool, positional), timed in self.plan:
            start_at = time.perf_counter()
            super().call(tool, positional)
            if timed:
                took += (time.perf_counter() - start_at) * 1e6
        return took


class FirstCalls:
    """A new `<program> mcp` per call, for its first tool calls: the plan's timed steps' time."""

    def __init__(self, program, env, plan):
        self.program, self.env, self.plan = program, env, plan

    def call(self):
        side = ToolCalls(self.program, self.env, self.plan)
        try:
            return side.call()
        finally:
            side.close()

    def close(self):
        pass


class Row:
    """One measured row: per side its round medians (microseconds) and its relay's connections."""

    def __init__(self, title, per_round, connections, calls, unit):
        self.title, self.per_round = title, per_round
        self.connections, self.calls, self.unit = connections, calls, unit

    def median(self, name):
        return statistics.median(self.per_round[name]) / 1000

    def ratio(self, name):
        return statistics.median(t / b for t, b in zip(self.per_round[THIS], self.per_round[name]))

    def print(self):
        print(f"  {self.title}")
        for name, medians in self.per_round.items():
            print(f"    {name:<14} median {self.median(name):8.1f} ms"
                  f"   (rounds: {' '.join(f'{m / 1000:.1f}' for m in medians)})"
                  f"   connections {self.connections[name]} for {self.calls} {self.unit}")
        for name in self.per_round:
            if name != THIS:
                print(f"    ratio {THIS} / {name}: {self.ratio(name):.2f}")


class Bench:
    """The scenarios, every side in each; the rows measured so far."""

    def __init__(self, programs, work, runs, rounds):
        self.programs, self.work, self.runs, self.rounds = programs, work, runs, rounds
        self.rows = []

    def env(self, port):
        return {"HOME": self.work, "PATH": "/usr/local/bin:/usr/bin:/bin", "TZ": "UTC",
                "TAVRI_AUTH_URL": "http://127.0.0.1:9", "QORB_API_ENDPOINT": f"https://127.0.0.1:{port}",
                "QORB_TOKEN": "t"}

    def row(self, title, front_port, delay_ms, make_side, unit, runs=None, warmup=5):
        """Every side through a relay of its own to front_port; make_side(program, env) gives a side."""
        runs = runs or self.runs
        relays = {name: Relay(front_port, delay_ms) for name in self.programs}
        try:
            sides = {name: make_side(program, self.env(relays[name].port)) for name, program in self.programs.items()}
            per_round = run_and_close(sides, runs, self.rounds, warmup)
        finally:
            connections = {name: relay.close() for name, relay in relays.items()}
        row = Row(title, per_round, connections, warmup + runs * self.rounds, unit)
        row.print()
        self.rows.append(row)

    def tool_calls(self, front, port, delay_ms):
        where = f"{delay_ms:g} ms each way" if delay_ms else "loopback"
        print(f"1. Tool calls in one `mcp`, {front} front, {where}: {self.rounds} rounds of {self.runs}")
        for what, plan, unit in [("POST (qorb bucket create)", [(POST, True)], "calls"),
                                 ("GET (qorb bucket list)", [(GET, True)], "calls"),
                                 ("GET after POST (the GET alone)", [(POST, False), (GET, True)], "pairs")]:
            self.row(f"{what}, {front}, {where}", port, delay_ms,
                     lambda program, env, plan=plan: ToolCalls(program, env, plan), unit)
        self.row(f"GET after the first POST of a new mcp, {front}, {where}", port, delay_ms,
                 lambda program, env: FirstCalls(program, env, [(POST, False), (GET, True)]), "processes")

    def pinged_calls(self, port, delay_ms, runs):
        where = f"{delay_ms:g} ms each way" if delay_ms else "loopback"
        print(f"2. GET tool call against a front that pings every {PING_EVERY_MS} ms, calls {PING_GAP_S} s apart,"
              f" {where}: {self.rounds} rounds of {runs}, no warm-up")
        self.row(f"GET, pinging node front, {where}", port, delay_ms,
                 lambda program, env: ToolCalls(program, env, [(GET, True)], gap=PING_GAP_S), "calls", runs=runs,
                 warmup=0)

    def store_create(self, front, port, delay_ms):
        print(f"3. `{' '.join(STORE_CREATE)}` as a process, {front} front, {delay_ms:g} ms each way:"
              f" {self.rounds} rounds of {self.runs}")
        self.row(f"qorb vector store create, {front}, {delay_ms:g} ms", port, delay_ms,
                 lambda program, env: AnewSide(program, STORE_CREATE, env), "runs")

    def trust_reads(self, front, port):
        """Scenario 4: what strace saw of the trust store, per side and process."""
        print(f"4. Trust-store reads per process (strace), {front} front, no relay")
        size = os.path.getsize(TRUST_STORE)
        env = self.env(port)
        # One trace file per thread (-ff): no line is split by another thread's.
        strace = lambda trace: ["strace", "-f", "-ff", "-qq", "-y", "-s", "1", "-e", "trace=openat,read",
                                "-o", os.path.join(self.work, trace)]
        for name, program in self.programs.items():
            side = McpSide(program, *POST, env, wrapper=strace("mcp"))
            for _ in range(3):
                side.call(*POST)
                side.call(*GET)
            side.close()
            AnewSide(program, STORE_CREATE, env, wrapper=strace("create")).call()
            print(f"  {name:<14} mcp, 3 POST + 3 GET calls: {describe_reads(self.trace('mcp'), size)}")
            print(f"  {'':<14} qorb vector store create: {describe_reads(self.trace('create'), size)}")

    def trace(self, name):
        """The trace files of one traced process, taken away."""
        files = glob.glob(os.path.join(self.work, name + ".*"))
        lines = []
        for path in files:
            with open(path) as f:
                lines += f.readlines()
            os.unlink(path)
        return lines


def describe_reads(trace, size):
    """From strace -y lines: the bundle's opens, its bytes read (in whole bundles), hashed-folder lookups."""
    opens = read_bytes = lookups = 0
    for line in trace:
        m = re.search(r'openat\(AT_FDCWD(?:<[^>]*>)?, "([^"]*)"', line)
        if m:
            if m.group(1) == TRUST_STORE:
                opens += 1
            elif re.fullmatch(r"/etc/ssl/certs/[0-9a-f]{8}\.r?\d+", m.group(1)):
                lookups += 1
        m = re.search(r"read\(\d+<([^>]*)>, .*\) = (\d+)$", line)
        if m and m.group(1) == TRUST_STORE:
            read_bytes += int(m.group(2))
    return (f"bundle opened {opens}, read {read_bytes / size:.1f} times whole;"
            f" hashed-folder lookups {lookups}")


def summary(rows, names):
    print("Summary (median ms; connections / calls)")
    others = [n for n in names if n != THIS]
    head = f"  {'row':<58}" + "".join(f"{n:>22}" for n in names) + "".join(f"{'/ ' + n:>12}" for n in others)
    print(head)
    for row in rows:
        cells = "".join(f"{f'{row.median(n):.1f} ({row.connections[n]}/{row.calls})':>22}" for n in names)
        ratios = "".join(f"{row.ratio(n):>12.2f}" for n in others)
        print(f"  {row.title:<58}{cells}{ratios}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program", help="this build's release program")
    ap.add_argument("--before", action="append", default=[], metavar="NAME=PROGRAM")
    ap.add_argument("--runs", type=int, default=20, help="calls (or processes) per side and round")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--ping-runs", type=int, default=2, help="calls per side and round against the pinging front")
    ap.add_argument("--delay-ms", type=float, default=10.0, help="the relay's delay each way")
    ap.add_argument("--front", choices=["node", "nginx", "both"], default="both")
    ap.add_argument("--scenarios", default="1234", help="which of the scenarios to run (digits)")
    ap.add_argument("--fake", help="the fake storage server (default: tests/fake-storage-server of <program>'s build)")
    args = ap.parse_args()

    program = os.path.abspath(args.program)
    fake = args.fake or os.path.join(os.path.dirname(os.path.dirname(program)), "tests", "fake-storage-server")
    programs = {THIS: program}
    for b in args.before:
        name, sep, path = b.partition("=")
        if not sep or not name or name == THIS:
            sys.exit(f"--before {b}: want NAME=PROGRAM")
        programs[name] = os.path.abspath(path)
    for p in [fake, *programs.values()]:
        if not os.access(p, os.X_OK):
            sys.exit(f"{p}: not built")
    own_mount_namespace()

    fronts = ["node", "nginx"] if args.front == "both" else [args.front]
    with tempfile.TemporaryDirectory(prefix="rz-reuse-") as work:
        trust_own_authority(work)
        procs = []
        try:
            storage, upstream = start([fake, "--script", fake_script(work)], "the fake storage server")
            procs.append(storage)
            ports = {}
            for front in fronts:
                proc, ports[front] = start_front(front, work, upstream)
                procs.append(proc)
            proc, ping_port = start_front("node", work, upstream,
                                          ["node", os.path.join(HERE, "h2_ping_front.js"), str(PING_EVERY_MS)])
            procs.append(proc)

            bench = Bench(programs, work, args.runs, args.rounds)
            if "1" in args.scenarios:
                for front in fronts:
                    for delay in (args.delay_ms, 0):
                        bench.tool_calls(front, ports[front], delay)
            if "2" in args.scenarios:
                for delay in (args.delay_ms, 0):
                    bench.pinged_calls(ping_port, delay, args.ping_runs)
            if "3" in args.scenarios:
                for front in fronts:
                    bench.store_create(front, ports[front], args.delay_ms)
            if "4" in args.scenarios:
                for front in fronts:
                    bench.trust_reads(front, ports[front])
        finally:
            for p in procs:
                p.terminate()
                p.wait(timeout=30)
    summary(bench.rows, list(programs))
    print(subprocess.run(["uptime"], capture_output=True, text=True, check=False).stdout.strip())


if __name__ == "__main__":
    main()

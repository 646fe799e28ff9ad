#!/usr/bin/env python3
"""Cost of one MCP tool call beside its floor, in the same run.

  bench/mcp_call_cost.py <build-dir> [--runs N] [--rounds R]
                         [--before-program P] [--before-fixture F]

Two cases, each with its floor:
  no network   `fixture print hello` of the test program
               (tests/ruridez-evu-fixture) as a tool call, beside starting
               the program anew for the same words;
  gRPC-backed  `furnel app get acme:a1` of the release program as a tool
               call, against the fake compute server
               (tests/fake-compute-server), beside a bare client that makes
               the same unary call on a channel it keeps, driven through the
               same pipes one line per call (bench/bench_unary_client, built
               with -DRZ_BUILD_BENCH=ON).
Every server and client starts once; the sides then take turns in rounds of
N calls (the first side of a round changes each round), so that a change of
the machine's load falls on every side alike. Per round each side's median;
reported: the median over rounds of those, the ratio anew / tool call, and
the difference tool call - bare client (goals: a tool call with no network
under 0.2 ms, a gRPC-backed one at most the bare call + 0.3 ms). The
--before-* programs (another build, say main) join as further sides of the
same rounds. Ends with `uptime`.
"""
import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


class LineServer:
    """A child answering one line of input with one line of output."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        # Unbuffered, readline() reads one byte per system call: a 400-byte
        # tool result would cost the client a millisecond that a short reply
        # does not. Replies are read through a buffer, requests written at once.
        self.replies = io.BufferedReader(self.proc.stdout)

    def ask(self, line):
        self.proc.stdin.write(line)
        reply = self.replies.readline()
        if not reply:
            sys.exit(f"{self.proc.args[0]} ended early")
        return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class McpSide:
    """Tool calls of one `<program> mcp` (run by `wrapper`, a command's first words, if given)."""

    def __init__(self, program, tool, positional, env, wrapper=()):
        self.server = LineServer([*wrapper, program, "mcp"], env)
        self.tool, self.positional, self.next_id = tool, positional, 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "0"}})
        self.server.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def request(self, method, params):
        self.next_id += 1
        reply = json.loads(self.server.ask((json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                                        "params": params}) + "\n").encode()))
        if "error" in reply:
            sys.exit(f"protocol error: {reply['error']}")
        return reply["result"]

    def call(self, tool=None, positional=None):
        """The side's tool call, or another tool's."""
        name, args = (self.tool, self.positional) if tool is None else (tool, positional)
        result = self.request("tools/call", {"name": name, "arguments": {"args": args}})
        if result.get("isError"):
            sys.exit(f"{self.server.proc.args[-2]}: the tool {name} failed: {result['content'][0]['text']}")

    def close(self):
        self.server.close()


class AnewSide:
    """The program started anew for the same words (run by `wrapper`, if given); a failure ends the bench."""

    def __init__(self, program, words, env, wrapper=()):
        self.argv, self.env = [*wrapper, program, *words], env

    def call(self):
        r = subprocess.run(self.argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, check=False)
        if r.returncode != 0:
            sys.exit(f"{' '.join(self.argv)}: status {r.returncode}: {r.stderr.decode(errors='replace').strip()}")

    def close(self):
        pass


class BareSide:
    """The bare unary client."""

    def __init__(self, program, endpoint, token, env):
        self.client = LineServer([program, endpoint, token], env)

    def call(self):
        if not self.client.ask(b"a1\n").startswith(b"ok "):
            sys.exit("the bare client's call failed")

    def close(self):
        self.client.close()


def start_fake_compute(fake, work):
    script = os.path.join(work, "script.json")
    with open(script, "w") as f:
        json.dump({"replies": [{"method": "GetApp", "always": True,
                                "reply": {"app": {"id": "a1", "name": "a1"}}}]}, f)
    proc = subprocess.Popen([fake, "--script", script], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    port = proc.stdout.readline().strip().decode()
    if not port.isdigit():
        sys.exit("the fake compute server did not start")
    return proc, f"127.0.0.1:{port}"


def run_rounds(sides, runs, rounds, warmup=5):
    """Per side, the median of each round (microseconds). A side whose call() gives a number (microseconds)
    is timed by it: the part of the call that is measured."""
    for side in sides.values():  # warm up: first connections, page cache
        for _ in range(warmup):
            side.call()
    per_round = {name: [] for name in sides}
    names = list(sides)
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            times = []
            for _ in range(runs):
                start = time.perf_counter()
                took = sides[name].call()
                times.append(took if took is not None else (time.perf_counter() - start) * 1e6)
            per_round[name].append(statistics.median(times))
    return per_round


def run_and_close(sides, runs, rounds, warmup=5):
    """run_rounds, then every side closed, whatever happened."""
    try:
        return run_rounds(sides, runs, rounds, warmup)
    finally:
        for side in sides.values():
            side.close()


def report(title, per_round, floor, floor_kind):
    print(f"{title}")
    for name, medians in per_round.items():
        print(f"  {name:<34} median {statistics.median(medians):9.1f} us"
              f"   (rounds: {' '.join(f'{m:.0f}' for m in medians)})")
    for name, medians in per_round.items():
        if name == floor:
            continue
        if floor_kind == "ratio":
            ratio = statistics.median(a / t for a, t in zip(per_round[floor], medians))
            print(f"  ratio {floor} / {name}: {ratio:.1f}")
        else:
            extra = statistics.median(t - b for b, t in zip(per_round[floor], medians))
            print(f"  {name} - {floor}: {extra / 1000:.3f} ms")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_dir")
    ap.add_argument("--runs", type=int, default=200, help="calls per side and round")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--before-program", help="another build's release program, as a further side")
    ap.add_argument("--before-fixture", help="another build's test program, as a further side")
    args = ap.parse_args()

    program = os.path.join(args.build_dir, "src", "ruridez-evu")
    fixture = os.path.join(args.build_dir, "tests", "ruridez-evu-fixture")
    fake = os.path.join(args.build_dir, "tests", "fake-compute-server")
    bare = os.path.join(args.build_dir, "bench", "bench_unary_client")
    for p in (program, fixture, fake, bare, args.before_program, args.before_fixture):
        if p and not os.access(p, os.X_OK):
            sys.exit(f"{p}: not built")

    with tempfile.TemporaryDirectory(prefix="rz-bench-") as home:
        env = {"HOME": home, "PATH": "/usr/local/bin:/usr/bin:/bin", "TZ": "UTC",
               "TAVRI_AUTH_URL": "http://127.0.0.1:9"}

        words = ["fixture", "print", "hello"]
        sides = {"program started anew": AnewSide(fixture, words + ["-o", "json"], env),
                 "MCP tool call": McpSide(fixture, "fixture_print", ["hello"], env)}
        if args.before_fixture:
            sides["MCP tool call (before)"] = McpSide(args.before_fixture, "fixture_print", ["hello"], env)
        per_round = run_and_close(sides, args.runs, args.rounds)
        report(f"no network ({' '.join(words)}), {args.rounds} rounds of {args.runs}", per_round,
               "program started anew", "ratio")

        fake_proc, endpoint = start_fake_compute(fake, home)
        try:
            grpc_env = dict(env, FURNEL_API_ENDPOINT=endpoint, FURNEL_TOKEN="t")
            sides = {"bare unary call": BareSide(bare, endpoint, "t", env),
                     "MCP tool call": McpSide(program, "furnel_app_get", ["acme:a1"], grpc_env)}
            if args.before_program:
                sides["MCP tool call (before)"] = McpSide(args.before_program, "furnel_app_get", ["acme:a1"],
                                                          grpc_env)
            per_round = run_and_close(sides, args.runs, args.rounds)
        finally:
            fake_proc.terminate()
            fake_proc.wait(timeout=30)
        report(f"gRPC-backed (furnel app get acme:a1), {args.rounds} rounds of {args.runs}", per_round,
               "bare unary call", "difference")
    print(subprocess.run(["uptime"], capture_output=True, text=True, check=False).stdout.strip())


if __name__ == "__main__":
    main()

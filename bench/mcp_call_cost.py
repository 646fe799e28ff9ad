#!/usr/bin/env python3
"""Cost of one MCP tool call beside starting the program anew for the same
command line, in the same run, as a ratio.

  bench/mcp_call_cost.py <build-dir> [--runs N] [--release]

By default it uses the test program (tests/ruridez-evu-fixture) and its
`fixture print` command, which needs no network; --release uses the release
program and `furnel version`. Both sides run the same words plus "-o json",
with a fresh HOME and no stored login. Prints median and 90th percentile wall
times per call in microseconds.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def run_anew(program, path, positional, env, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([program, *path, *positional, "-o", "json"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        times.append((time.perf_counter() - start) * 1e6)
    return times


def run_as_tool(program, path, positional, env, runs):
    server = subprocess.Popen([program, "mcp"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, bufsize=0)

    def request(msg_id, method, params):
        server.stdin.write((json.dumps({"jsonrpc": "2.0", "id": msg_id, "method": method,
                                        "params": params}) + "\n").encode())
        line = server.stdout.readline()
        if not line:
            sys.exit("the server ended early")
        reply = json.loads(line)
        if "error" in reply:
            sys.exit(f"protocol error: {reply['error']}")
        return reply["result"]

    request(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "bench", "version": "0"}})
    server.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    tool = "_".join(path)
    times = []
    for i in range(runs):
        start = time.perf_counter()
        result = request(i + 1, "tools/call", {"name": tool, "arguments": {"args": positional}})
        times.append((time.perf_counter() - start) * 1e6)
        if result.get("isError"):
            sys.exit(f"the tool failed: {result['content'][0]['text']}")
    server.stdin.close()
    server.wait(timeout=30)
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_dir")
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--release", action="store_true", help="release program, `furnel version`")
    args = ap.parse_args()

    if args.release:
        program = os.path.join(args.build_dir, "src", "ruridez-evu")
        path, positional = ["furnel", "version"], []
    else:
        program = os.path.join(args.build_dir, "tests", "ruridez-evu-fixture")
        path, positional = ["fixture", "print"], ["hello"]
    if not os.access(program, os.X_OK):
        sys.exit(f"{program}: not built")

    with tempfile.TemporaryDirectory(prefix="rz-bench-") as home:
        env = {"HOME": home, "PATH": "/usr/local/bin:/usr/bin:/bin", "TZ": "UTC",
               "TAVRI_AUTH_URL": "http://127.0.0.1:9"}
        run_anew(program, path, positional, env, 5)  # warm the page cache
        anew = run_anew(program, path, positional, env, args.runs)
        tool = run_as_tool(program, path, positional, env, args.runs)

    label = " ".join(path + positional)
    for name, t in ((f"program started anew ({label})", anew), (f"MCP tool call     ({label})", tool)):
        print(f"{name}: median {statistics.median(t):9.1f} us   p90 {percentile(t, 0.9):9.1f} us")
    print(f"ratio (anew / tool call, medians): {statistics.median(anew) / statistics.median(tool):.1f}")


if __name__ == "__main__":
    main()

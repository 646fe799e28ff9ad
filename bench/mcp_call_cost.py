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
import json
import os
import statistics
import subprocess
import sys
import tempfile
from lib.mcp import AnewSide, BareSide, McpSide, run_and_close  # noqa: E402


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

#!/usr/bin/env python3
"""Cost of a POST-backed MCP tool call over TLS, this build beside others.

  bench/mcp_post_cost.py <build-dir> [--before NAME=PROGRAM]... [--runs N] [--rounds R]
                         [--front node|nginx]

`qorb bucket create` as a tool call of one `<program> mcp` per side, against
the fake storage server (tests/fake-storage-server) behind a TLS front that
speaks HTTP/2: the TLS storage peer (tests/peers/storage_tls/server.js,
Node's http2 module, which resumes no TLS session of an HTTP/2
connection), or with --front nginx, nginx (sessions resumed). A certificate
authority made here (openssl) is added to the system's trust store: a copy
bound over it in a mount namespace of the benchmark's own (it starts itself
anew under `unshare -m`; root). Each --before program (another build's release program, say main) is a further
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
from lib.mcp import McpSide, run_and_close  # noqa: E402
from lib.tls import own_mount_namespace, start, start_front, trust_own_authority  # noqa: E402


HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_dir")
    ap.add_argument("--before", action="append", default=[], metavar="NAME=PROGRAM")
    ap.add_argument("--runs", type=int, default=100, help="calls per side and round")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--front", choices=["node", "nginx"], default="node")
    args = ap.parse_args()

    program = os.path.join(args.build_dir, "src", "ruridez-evu")
    fake = os.path.join(args.build_dir, "tests", "fake-storage-server")
    before = dict(b.split("=", 1) for b in args.before)
    for p in [program, fake, *before.values()]:
        if not os.access(p, os.X_OK):
            sys.exit(f"{p}: not built")
    own_mount_namespace()

    with tempfile.TemporaryDirectory(prefix="rz-bench-") as work:
        trust_own_authority(work)
        script = os.path.join(work, "script.json")
        with open(script, "w") as f:
            json.dump({"replies": [{"method": "POST", "target": "/admin/buckets", "status": 200,
                                    "body": '{"name":"b"}', "headers": {"Content-Type": "application/json"}}]}, f)
        procs = []
        try:
            storage, port = start([fake, "--script", script], "the fake storage server")
            procs.append(storage)
            front, front_port = start_front(args.front, work, port)
            procs.append(front)
            endpoint = f"https://127.0.0.1:{front_port}"
            env = {"HOME": work, "PATH": "/usr/local/bin:/usr/bin:/bin", "TZ": "UTC",
                   "TAVRI_AUTH_URL": "http://127.0.0.1:9", "QORB_API_ENDPOINT": endpoint, "QORB_TOKEN": "t"}
            # The fake answers every create alike: one name serves.
            sides = {"this build": McpSide(program, "qorb_bucket_create", ["b1"], env)}
            for name, p in before.items():
                sides[name] = McpSide(p, "qorb_bucket_create", ["b1"], env)
            per_round = run_and_close(sides, args.runs, args.rounds)
        finally:
            for p in procs:
                p.terminate()
                p.wait(timeout=30)
    print(f"POST-backed tool call over TLS (qorb bucket create, {args.front} in front),"
          f" {args.rounds} rounds of {args.runs}")
    for name, medians in per_round.items():
        print(f"  {name:<24} median {statistics.median(medians):9.1f} us"
              f"   (rounds: {' '.join(f'{m:.0f}' for m in medians)})")
    for name in before:
        ratio = statistics.median(t / b for t, b in zip(per_round["this build"], per_round[name]))
        print(f"  ratio this build / {name}: {ratio:.2f}")
    print(subprocess.run(["uptime"], capture_output=True, text=True, check=False).stdout.strip())


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A session of storage calls that meets two origins, and calls on one, this build beside others.

  bench/origin_session.py <program> [--before NAME=PROGRAM]... [--calls N] [--every K]
                          [--closes none|close-every|close-post] [--fronts h1,h1tls,h2node]
                          [--runs N] [--rounds R] [--delay-ms D] [--parts 12]

The servers are bench/peer_matrix.py's: a storage API of its own (the
origin), behind a front (h1: the origin itself, plain HTTP/1.1; h1tls: the
same over TLS; h2node: HTTP/2 over TLS through the Node peer; h2nginx:
nginx), each origin through a relay adding D ms (10) each way that counts
the connections it accepted (bench/latency_relay.py). Every side (build)
has its own servers, fronts and relays.

  1. One `<program> mcp` per side making N (150) tool calls on buckets:
     GET, POST, PATCH, PUT and DELETE in turn (bucket get, create, update,
     policy set, delete), every K-th (3rd) of them answered by origin A
     (127.0.0.1) with 307 to the same target on origin B (127.0.0.2,
     another port), which answers it. With --closes, both origins close
     after every reply or after each POST's. Per side: calls failed,
     requests an origin received twice, connections opened per origin (the
     relays'), connections the process holds established per origin after
     every 75 calls and at the end (/proc/<pid>/net/tcp), the median call
     and the median of the calls sent to B.
  2. On one origin, tool calls in one `<program> mcp` per side and call:
     POST (bucket create), GET (bucket get), and a GET right after a POST
     (the GET's time alone); R (5) rounds of N (20) after 5 warm-up calls.
     Per side: the median over rounds of the round's median, the median of
     the ratio this build / each other side, connections opened.

The sides take turns call by call (1) or round by round (2), the first
side changing each time, so that a change of the machine's load falls on
every side alike. Ends with a summary and `uptime`. Needs node (h2node),
nginx (h2nginx), openssl and unshare; starts itself anew in a mount
namespace of its own (root) where the benchmark's authority is trusted.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from lib.peers import HELD_SETTLE_S, METHODS, Side, certify_hosts, established, tool_call  # noqa: E402
from lib.sides import sides_of  # noqa: E402
from lib.tls import own_mount_namespace, trust_own_authority  # noqa: E402


THIS = "this build"
CHECKPOINT = 75  # calls between two looks at the connections held
WARMUP = 5


def sides_for(programs, front, behaviour, method, work, delay_ms):
    sides = {}
    try:
        for i, (name, program) in enumerate(programs.items()):
            sides[name] = Side(chr(ord("a") + i), program, (front, behaviour, method, "mcp"), work, delay_ms)
    except BaseException:
        for side in sides.values():
            side.finish()
        raise
    return sides


def held_now(side):
    return established(side.session.proc.pid, {(r.host, r.port): name for name, r in side.relays.items()})


def turn_order(names, i):
    shift = i % len(names)
    return names[shift:] + names[:shift]


def session(programs, front, args, work):
    """Stage 1 for one front: each side's figures."""
    behaviour = "redirect-other:307" if args.closes == "none" else f"{args.closes}+other"
    sides = sides_for(programs, front, behaviour, "turns", work, args.delay_ms)
    names = list(sides)
    ms = {n: [] for n in names}
    away_ms = {n: [] for n in names}
    failures = {n: 0 for n in names}
    first_failure = {n: "" for n in names}
    held = {n: [] for n in names}
    try:
        for i in range(args.calls):
            away = i % args.every == args.every - 1
            method = METHODS[i % len(METHODS)]
            for name in turn_order(names, i):
                side = sides[name]
                side.origins["A"].away = away
                took, error = side.session.call(*tool_call(method, f"{side.letter}{i}", side.policy))
                ms[name].append(took)
                if away:
                    away_ms[name].append(took)
                if error:
                    failures[name] += 1
                    first_failure[name] = first_failure[name] or error
            if (i + 1) % CHECKPOINT == 0 or i + 1 == args.calls:
                time.sleep(HELD_SETTLE_S)
                for name in names:
                    held[name].append((i + 1, held_now(sides[name])))
    finally:
        figures = {name: side.finish() for name, side in sides.items()}
    for name in names:
        figures[name].update(failures=failures[name], first_failure=first_failure[name], held=held[name],
                             median=statistics.median(ms[name]),
                             away_median=statistics.median(away_ms[name]) if away_ms[name] else None)
    return figures


def one_origin(programs, front, plan, args, work):
    """Stage 2 for one front and plan [(method, timed)]: per side the round medians (ms) and connections."""
    sides = sides_for(programs, front, "none", plan[-1][0], work, args.delay_ms)
    names = list(sides)
    per_round = {n: [] for n in names}
    count = [0]

    def step(side):
        took = 0.0
        for method, timed in plan:
            count[0] += 1
            t, error = side.session.call(*tool_call(method, f"{side.letter}{count[0]}", side.policy))
            if error:
                raise RuntimeError(f"{side.program}: {method} failed: {error}")
            if timed:
                took += t
        return took

    try:
        for name in names:
            for _ in range(WARMUP):
                step(sides[name])
        for r in range(args.rounds):
            for name in turn_order(names, r):
                per_round[name].append(statistics.median(step(sides[name]) for _ in range(args.runs)))
    finally:
        figures = {name: side.finish() for name, side in sides.items()}
    return {name: {"rounds": per_round[name], "opened": figures[name]["opened"]} for name in names}


def ordinal(n):
    return f"{n}{'th' if 10 <= n % 100 <= 20 else {1: 'st', 2: 'nd', 3: 'rd'}.get(n % 10, 'th')}"


def show_by_origin(counts):
    return "+".join(str(v) for v in counts.values()) if isinstance(counts, dict) else str(counts)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program", help="this build's release program")
    ap.add_argument("--before", action="append", default=[], metavar="NAME=PROGRAM")
    ap.add_argument("--calls", type=int, default=150, help="tool calls of the two-origin session")
    ap.add_argument("--every", type=int, default=3, help="every K-th call is sent from A to B")
    ap.add_argument("--closes", choices=["none", "close-every", "close-post"], default="none",
                    help="both origins close after every reply, or after each POST's")
    ap.add_argument("--fronts", default="h1,h1tls,h2node")
    ap.add_argument("--runs", type=int, default=20, help="calls per side and round (stage 2)")
    ap.add_argument("--rounds", type=int, default=5, help="rounds (stage 2)")
    ap.add_argument("--delay-ms", type=float, default=10.0, help="the relays' delay each way")
    ap.add_argument("--parts", default="12", help="which parts to run (digits)")
    args = ap.parse_args()

    programs = sides_of(args.program, args.before)
    fronts = args.fronts.split(",")
    if not set(fronts) <= {"h1", "h1tls", "h2node", "h2nginx"} or args.every < 1 or args.calls < 1:
        sys.exit("origin_session.py: --fronts takes h1, h1tls, h2node, h2nginx; --every and --calls 1 or more")
    os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    own_mount_namespace()
    names = list(programs)
    print(f"{', '.join(f'{n} = {p}' for n, p in programs.items())}; {args.delay_ms:g} ms each way")
    summary = []
    with tempfile.TemporaryDirectory(prefix="rz-origins-") as work:
        trust_own_authority(work)
        certify_hosts(work)
        with open(os.path.join(work, "policy.json"), "w") as f:
            f.write('{"statements": []}\n')
        if "1" in args.parts:
            for front in fronts:
                closes = f"; both {args.closes}" if args.closes != "none" else ""
                print(f"1. Session of {args.calls} calls, {front}: GET, POST, PATCH, PUT, DELETE in turn, every"
                      f" {ordinal(args.every)} 307 from A to B{closes}", flush=True)
                figures = session(programs, front, args, work)
                for name in names:
                    f = figures[name]
                    checkpoints = ", ".join(f"{n}: {show_by_origin(h)}" for n, h in f["held"])
                    away = "-" if f["away_median"] is None else f"{f['away_median']:.1f}"
                    print(f"  {name:<14} failed {f['failures']}, received twice {f['twice']}, opened A+B"
                          f" {show_by_origin(f['opened'])}, held A+B after calls {checkpoints}; median call"
                          f" {f['median']:.1f} ms (sent to B: {away} ms)")
                    if f["first_failure"]:
                        print(f"    first failure: {f['first_failure'][:160]}")
                    summary.append((f"two origins, {front}: opened A+B / held A+B / median ms", name,
                                    f"{show_by_origin(f['opened'])} / {show_by_origin(f['held'][-1][1])} /"
                                    f" {f['median']:.1f}" + (f" ({f['failures']} failed)" if f["failures"] else "")))
        if "2" in args.parts:
            plans = [("POST", [("POST", True)]), ("GET", [("GET", True)]),
                     ("GET after POST", [("POST", False), ("GET", True)])]
            for front in fronts:
                print(f"2. One origin, {front}: {args.rounds} rounds of {args.runs} calls", flush=True)
                for title, plan in plans:
                    figures = one_origin(programs, front, plan, args, work)
                    line = []
                    for name in names:
                        med = statistics.median(figures[name]["rounds"])
                        ratio = ""
                        if name != THIS:
                            ratio = statistics.median(t / o for t, o in zip(figures[THIS]["rounds"],
                                                                              figures[name]["rounds"]))
                            ratio = f"; {THIS} / {name} {ratio:.2f}"
                        line.append(f"{name} {med:.1f} ms, {figures[name]['opened']} opened{ratio}")
                        summary.append((f"one origin, {front}: {title}, median ms (opened)", name,
                                        f"{med:.1f} ({figures[name]['opened']}{ratio})"))
                    print(f"  {title:<15} " + "; ".join(line), flush=True)
    rows = list(dict.fromkeys(r for r, _, _ in summary))
    values = {(r, n): v for r, n, v in summary}
    print("\n| row | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for r in rows:
        print(f"| {r} | " + " | ".join(values.get((r, n), "") for n in names) + " |")
    print(subprocess.run(["uptime"], capture_output=True, text=True, check=False).stdout.strip())


if __name__ == "__main__":
    main()

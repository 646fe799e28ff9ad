#!/usr/bin/env python3
"""Time of a followed stream through a network with latency, beside another
build's program.

  bench/followed_stream_latency.py <build-dir> --other PROGRAM
      [--mib 20] [--delay-ms 25,0] [--rounds 5] [--dest devnull|pipe|file]
      [--shape long|short|tiny]

For each one-way delay D it starts the fake servers (the streams of
followed_stream_memory.py: `furnel execution stream` of 64 KiB chunks,
`mervane thread watch` of 1 KiB step events) behind bench/latency_relay.py
adding D ms each way (a round trip of 2 x D), and runs each command to the
end, this build's program and the other's alternately, first one then the
other in turns, for --rounds rounds. It prints each side's median wall
time, the median of the rounds' ratios (this / other) and the load
average. A receive window too small for the round trip shows as a ratio far
above 1 at D > 0; at D = 0 the ratio is the cost of the window alone.

--shape short streams one small message (the cost of a call: start-up,
connection, libraries loaded); tiny streams a million messages of a few
bytes (the cost per message); long (the default) --mib of large ones.
"""
import argparse
import base64
import json
import os
import statistics
import sys
import tempfile
import time
from lib.followed import furnel_script, mervane_script, run_to, start_fake  # noqa: E402
from lib.relays import Relay  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


TINY_COUNT = 1000000


def shaped_script(tree, shape, mib):
    """The fake's script and the bytes the command prints for it (at least)."""
    if shape == "long":
        return (furnel_script if tree == "furnel" else mervane_script)(mib)
    count = 1 if shape == "short" else TINY_COUNT
    if tree == "furnel":
        line = "x\n"
        frames = [{"reply": {"outputChunk": base64.b64encode(line.encode()).decode()}, "repeat": count},
                  {"reply": {"execution": {"id": "e1", "status": "EXECUTION_STATUS_COMPLETED"}}}]
        return {"replies": [{"method": "WatchExecution", "always": True, "frames": frames}]}, count * len(line)
    event = {"stepCompleted": {"stepPath": "1", "name": "s", "durationMs": "5"}}
    frames = [{"reply": {"started": {"scriptName": "bench", "totalSteps": 1}}},
              {"reply": event, "repeat": count},
              {"reply": {"completed": {"durationMs": "60000", "stepsExecuted": 1}}}]
    return {"replies": [{"method": "WatchThread", "always": True, "frames": frames}]}, count * 2


def run_once(cmd, env, dest, expected, tmp):
    """Wall seconds of `cmd` to its end; fails the bench on a wrong end."""
    start = time.perf_counter()
    status, written = run_to(cmd, env, dest, tmp)
    if written < 0:
        written = expected  # the null device
    took = time.perf_counter() - start
    if status != 0 or written < expected:
        sys.exit(f"{' '.join(cmd)}: exit {status}, {written} of {expected} bytes")
    return took


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--other", required=True, help="another build's program, measured beside this one")
    ap.add_argument("--mib", type=int, default=20)
    ap.add_argument("--delay-ms", default="25,0", help="one-way delays, comma-separated")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dest", choices=("devnull", "pipe", "file"), default="devnull")
    ap.add_argument("--shape", choices=("long", "short", "tiny"), default="long")
    args = ap.parse_args()
    sides = [("this", os.path.join(args.build, "src", "ruridez-evu")), ("other", args.other)]
    fakes = {"furnel": os.path.join(args.build, "tests", "fake-compute-server"),
             "mervane": os.path.join(args.build, "tests", "fake-workflow-server")}
    what = f"{args.mib} MiB" if args.shape == "long" else f"{args.shape} streams"
    print(f"{what} to {args.dest}, {args.rounds} rounds; load average at start: {os.getloadavg()[0]:.2f}")
    print(f"{'command':<26}{'RTT ms':>7}{'this s':>9}{'other s':>9}{'ratio':>8}{'load':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        env = {"HOME": tmp, "PATH": "/usr/bin:/bin", "TZ": "UTC", "FURNEL_TOKEN": "t", "MERVANE_TOKEN": "t"}
        for delay in (float(d) for d in args.delay_ms.split(",")):
            for tree in ("furnel", "mervane"):
                script, expected = shaped_script(tree, args.shape, args.mib)
                path = os.path.join(tmp, "script.json")
                with open(path, "w") as f:
                    json.dump(script, f)
                fake, endpoint = start_fake(fakes[tree], path)
                relay = Relay(int(endpoint.rsplit(":", 1)[1]), delay)
                words = (["furnel", "execution", "stream", "e1"] if tree == "furnel"
                         else ["mervane", "thread", "watch", "thr_1"])
                times = {name: [] for name, _ in sides}
                ratios = []
                try:
                    for r in range(args.rounds):
                        order = sides if r % 2 == 0 else sides[::-1]
                        took = {}
                        for name, program in order:
                            cmd = [program, *words, "--api-endpoint", f"127.0.0.1:{relay.port}"]
                            took[name] = run_once(cmd, env, args.dest, expected, tmp)
                            times[name].append(took[name])
                        ratios.append(took["this"] / took["other"])
                finally:
                    relay.close()
                    fake.terminate()
                    fake.wait()
                print(f"{' '.join(words[:3]):<26}{2 * delay:>7.0f}{statistics.median(times['this']):>9.2f}"
                      f"{statistics.median(times['other']):>9.2f}{statistics.median(ratios):>8.2f}"
                      f"{os.getloadavg()[0]:>6.2f}", flush=True)
    print(f"load average at end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""`mervane thread watch` beside a bare client of the same stream, in the
same run, against the fake workflow server.

  bench/mervane_watch.py <build-dir> [--events N] [--runs R] [--save-mib M] [--other P]

Needs a build configured with -DRZ_BUILD_BENCH=ON (bench_watch_client).
1. Throughput: a WatchThread of N step events (200,000 by default) and a
   final `completed`; R rounds (5) in which each reader runs once, the
   first one changing each round, standard output to a file; median wall
   time and context switches of each, and the median of the per-round
   ratios (goal: at most 1.3). --other adds another build's program.
2. Pacing: 300 events 10 ms apart, standard output a pipe; for each line the
   time it became readable beyond the 10 ms pace of its event (99th
   percentile; goal: within 20 ms), the bare client's figure beside it.
3. Memory: `thread result --save` of an output of M MiB (64 by default)
   streamed in 2 MiB pieces; peak resident memory from /usr/bin/time -v as
   a multiple of the output size (goal: at most 2.5).
"""
import argparse
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def start_fake(build, script_path):
    fake = os.path.join(build, "tests", "fake-workflow-server")
    proc = subprocess.Popen([fake, "--script", script_path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    port = int(proc.stdout.readline().decode().strip())
    return proc, f"127.0.0.1:{port}"


def write_script(path, replies):
    with open(path, "w") as f:
        json.dump({"replies": replies}, f)


def step_events(n, delay_ms=0):
    frames = [{"reply": {"started": {"scriptName": "bench", "totalSteps": n}}}]
    for i in range(n):
        ev = {"stepCompleted": {"stepPath": str(i), "name": f"step{i}", "durationMs": "1500"}}
        frames.append({"reply": ev, "delay_ms": delay_ms})
    frames.append({"reply": {"completed": {"durationMs": "60000", "stepsExecuted": n}}, "delay_ms": delay_ms})
    return frames


def commands(build, endpoint):
    ours = [os.path.join(build, "src", "ruridez-evu"), "mervane", "thread", "watch", "thr_1",
            "--api-endpoint", endpoint]
    bare = [os.path.join(build, "bench", "bench_watch_client"), endpoint, "thr_1"]
    return ours, bare


def env_for(home):
    return {"HOME": home, "PATH": "/usr/bin:/bin", "TZ": "UTC"}


def throughput(build, tmp, n, runs, other=None):
    script = os.path.join(tmp, "watch.json")
    write_script(script, [{"method": "WatchThread", "always": True, "frames": step_events(n)}])
    proc, endpoint = start_fake(build, script)
    try:
        ours, bare = commands(build, endpoint)
        sides = {"ruridez-evu": ours, "bare client": bare}
        if other:
            sides["other"] = [other, *ours[1:]]
        # The sides take turns, the first one changing each round, so that a
        # change of the machine's load falls on every side alike.
        times = {name: [] for name in sides}
        switches = {name: [] for name in sides}
        names = list(sides)
        for r in range(runs):
            for name in names[r % len(names):] + names[:r % len(names)]:
                with open(os.path.join(tmp, "out.txt"), "wb") as out:
                    before = os.times()
                    start = time.perf_counter()
                    child = subprocess.Popen(sides[name], stdout=out, stderr=subprocess.DEVNULL, env=env_for(tmp))
                    _, status, usage = os.wait4(child.pid, 0)
                    times[name].append(time.perf_counter() - start)
                    switches[name].append(usage.ru_nvcsw + usage.ru_nivcsw)
                    if status != 0:
                        sys.exit(f"{name} failed")
        print(f"throughput, {n} events, {runs} alternated rounds (median; context switches):")
        med = {name: statistics.median(t) for name, t in times.items()}
        for name in names:
            print(f"  {name:12s} {med[name] * 1000:9.1f} ms  {int(statistics.median(switches[name])):7d} switches")
        ratios = [a / b for a, b in zip(times["ruridez-evu"], times["bare client"])]
        print(f"  ratio        {statistics.median(ratios):9.2f} (median of per-round ratios; goal <= 1.3)")
        if other:
            ratios = [a / b for a, b in zip(times["other"], times["bare client"])]
            print(f"  ratio other  {statistics.median(ratios):9.2f}")
    finally:
        proc.terminate()
        proc.wait()


def pacing(build, tmp, n=300, pace_ms=10):
    script = os.path.join(tmp, "paced.json")
    write_script(script, [{"method": "WatchThread", "always": True, "frames": step_events(n, pace_ms)}])
    proc, endpoint = start_fake(build, script)
    try:
        print(f"pacing, {n} events {pace_ms} ms apart, stdout a pipe (time beyond the pace, 99th pct):")
        for name, cmd in zip(("ruridez-evu", "bare client"), commands(build, endpoint)):
            child = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env_for(tmp))
            arrivals = []
            for _ in child.stdout:
                arrivals.append(time.perf_counter())
            child.wait()
            # Each event is sent `pace_ms` after the previous one was sent;
            # a line late beyond that shows as a longer gap.
            extra = sorted(max(0.0, (b - a) * 1000 - pace_ms) for a, b in zip(arrivals[1:], arrivals[2:]))
            p99 = extra[int(0.99 * (len(extra) - 1))] if extra else float("nan")
            print(f"  {name:12s} {p99:7.2f} ms (goal <= 20)")
    finally:
        proc.terminate()
        proc.wait()


def save_memory(build, tmp, mib):
    piece = 2 << 20
    total = mib << 20
    data = base64.b64encode(b"x" * piece).decode()
    frames = [{"reply": {"output": {"data": data, "isFinal": i == total // piece - 1}}}
              for i in range(total // piece)]
    script = os.path.join(tmp, "save.json")
    result = {"threadId": "thr_1", "status": "THREAD_STATUS_COMPLETED", "outputTruncated": True,
              "outputTotalBytes": str(total)}
    write_script(script, [{"method": "GetThreadResult", "always": True, "reply": result},
                          {"method": "StreamThreadResult", "frames": frames},
                          {"method": "StreamStepResult", "frames": []}])
    proc, endpoint = start_fake(build, script)
    try:
        out_dir = os.path.join(tmp, "saved")
        cmd = ["/usr/bin/time", "-v", os.path.join(build, "src", "ruridez-evu"), "mervane", "thread", "result",
               "thr_1", "--save", out_dir, "-o", "json", "--api-endpoint", endpoint]
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env_for(tmp), check=True)
        peak_kib = next(int(l.split(":")[1]) for l in r.stderr.decode().splitlines()
                        if "Maximum resident set size" in l)
        size = os.path.getsize(os.path.join(out_dir, "output.json"))
        print(f"save of {mib} MiB: peak {peak_kib / 1024:.1f} MiB, {peak_kib * 1024 / size:.2f}x the output "
              f"(goal <= 2.5)")
    finally:
        proc.terminate()
        proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--events", type=int, default=200000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--save-mib", type=int, default=64)
    ap.add_argument("--other", help="another build's program, alternated in the same rounds")
    a = ap.parse_args()
    if not os.path.exists(os.path.join(a.build, "bench", "bench_watch_client")):
        sys.exit("bench_watch_client missing: configure with -DRZ_BUILD_BENCH=ON and build it")
    with tempfile.TemporaryDirectory() as tmp:
        throughput(a.build, tmp, a.events, a.runs, a.other)
        print(subprocess.run(["uptime"], capture_output=True, text=True, check=False).stdout.strip())
        pacing(a.build, tmp)
        save_memory(a.build, tmp, a.save_mib)


if __name__ == "__main__":
    main()

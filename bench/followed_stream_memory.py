#!/usr/bin/env python3
"""Peak memory of commands that follow a stream, by the stream's length and
where standard output goes, against the fake servers.

  bench/followed_stream_memory.py <build-dir> [--mib 100,1000] [--other PROGRAM]

For each length (MiB) it streams `furnel execution stream` (64 KiB output
chunks of 100-byte lines) and `mervane thread watch` (step events whose
lines are about 1 KiB) into a pipe read by `cat`, into a file and into
/dev/null, and prints the peak resident memory (/usr/bin/time -v) of each
run. Flat memory shows as the same peak for every length. --other adds the
figures of another build's program (the same fakes serve both), side by
side; the sides alternate in each row so load falls on both alike.
"""
import argparse
import json
import os
import sys
import tempfile
from lib.followed import furnel_script, mervane_script, peak_kib, run_to, start_fake, wall_seconds  # noqa: E402


def run_once(cmd, env, dest, tmp):
    """Runs `cmd` under /usr/bin/time -v with standard output at `dest`;
    returns (peak KiB, wall seconds, exit status, bytes written)."""
    timing = os.path.join(tmp, "time.txt")
    full = ["/usr/bin/time", "-v", "-o", timing, *cmd]
    status, written = run_to(full, env, dest, tmp)
    with open(timing) as f:
        report = f.read()
    return peak_kib(report), wall_seconds(report), status, written


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--mib", default="100,1000")
    ap.add_argument("--other", help="another build's program, measured beside this one")
    args = ap.parse_args()
    lengths = [int(x) for x in args.mib.split(",")]
    ours = os.path.join(args.build, "src", "ruridez-evu")
    sides = [("this", ours)] + ([("other", args.other)] if args.other else [])
    fakes = {"furnel": os.path.join(args.build, "tests", "fake-compute-server"),
             "mervane": os.path.join(args.build, "tests", "fake-workflow-server")}
    print(f"load average at start: {os.getloadavg()[0]:.2f}")
    print(f"{'command':<26}{'MiB':>6}  {'dest':<9}" + "".join(f"{n + ' peak, time':>22}" for n, _ in sides))
    with tempfile.TemporaryDirectory() as tmp:
        env = {"HOME": tmp, "PATH": "/usr/bin:/bin", "TZ": "UTC", "FURNEL_TOKEN": "t", "MERVANE_TOKEN": "t"}
        row = 0
        for tree in ("furnel", "mervane"):
            for mib in lengths:
                script, expected = (furnel_script if tree == "furnel" else mervane_script)(mib)
                path = os.path.join(tmp, "script.json")
                with open(path, "w") as f:
                    json.dump(script, f)
                fake, endpoint = start_fake(fakes[tree], path)
                try:
                    words = (["furnel", "execution", "stream", "e1"] if tree == "furnel"
                             else ["mervane", "thread", "watch", "thr_1"])
                    for dest in ("pipe", "file", "devnull"):
                        figures = {}
                        order = sides[row % len(sides):] + sides[:row % len(sides)]
                        row += 1
                        for name, program in order:
                            cmd = [program, *words, "--api-endpoint", endpoint]
                            kib, secs, status, written = run_once(cmd, env, dest, tmp)
                            figures[name] = f"{kib / 1024:.1f} MiB {secs:.1f} s"
                            if status != 0 or (written >= 0 and written < expected):
                                figures[name] += f" (exit {status}, {written} B)"
                        print(f"{' '.join(words[:3]):<26}{mib:>6}  {dest:<9}" +
                              "".join(f"{figures[n]:>22}" for n, _ in sides), flush=True)
                finally:
                    fake.terminate()
                    fake.wait()
    print(f"load average at end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    sys.exit(main())

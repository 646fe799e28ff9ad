#!/bin/sh
# Start-up time beside the process floor: `/bin/true` and the program run
# alternately, in the same rounds, for `--help` and each tree's `--help`,
# with no stored login. Per round and case the median of each side is taken;
# the figure is the median over rounds of program / `/bin/true`, for wall
# time and for CPU time (user + system, which a busy machine disturbs less). A second
# program (for example the build before a change) joins the same rounds.
#   bench/startup.sh <build-dir | program> [rounds] [other-program]
# The machine's load is printed before and after: ratios hold on a busy
# machine, absolute times do not.
set -eu
target=${1:?usage: startup.sh <build-dir | program> [rounds] [other-program]}
rounds=${2:-20}
other=${3:-}
if [ -d "$target" ]; then prog=$target/src/ruridez-evu; else prog=$target; fi
[ -x "$prog" ] || { echo "startup.sh: $prog is not an executable" >&2; exit 1; }
[ -z "$other" ] || [ -x "$other" ] || { echo "startup.sh: $other is not an executable" >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

echo "load before: $(uptime)"
python3 - "$prog" "$rounds" "$home" "$other" <<'PY'
import os, statistics, sys, time

prog, rounds, home, other = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
per_round = 10  # runs of each side per case and round
cases = [["--help"], ["furnel", "--help"], ["qorb", "--help"], ["mervane", "--help"], ["lumbra", "--help"]]
programs = [("after", prog)] + ([("other", other)] if other else [])
env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C"}
devnull = os.open(os.devnull, os.O_WRONLY)
actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]

def run(argv):
    """Wall and CPU time of one run, in microseconds."""
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, _, usage = os.wait4(pid, 0)
    wall = (time.perf_counter_ns() - start) / 1000.0
    return wall, (usage.ru_utime + usage.ru_stime) * 1e6

floor = ["/bin/true"]
for _ in range(20):  # warm the page cache and the loader
    run(floor)
    for _, p in programs:
        run([p, "--help"])

ratios = {}  # (program label, case, wall or cpu) -> ratio per round
times = {}   # (side, case, wall or cpu) -> median per round, in microseconds
for _ in range(rounds):
    for case in cases:
        samples = {"true": []}
        for label, _ in programs:
            samples[label] = []
        for _ in range(per_round):
            samples["true"].append(run(floor))
            for label, p in programs:
                samples[label].append(run([p] + case))
        for kind in (0, 1):
            base = statistics.median(s[kind] for s in samples["true"])
            times.setdefault(("true", "", kind), []).append(base)
            for label, _ in programs:
                m = statistics.median(s[kind] for s in samples[label])
                key = (label, " ".join(case), kind)
                times.setdefault(key, []).append(m)
                ratios.setdefault(key, []).append(m / base)

def row(label, case):
    cells = []
    for kind in (0, 1):
        t = statistics.median(times[(label, case, kind)])
        r = statistics.median(ratios[(label, case, kind)]) if label != "true" else 1.0
        cells += [t, r]
    name = "/bin/true" if label == "true" else label
    print("%-9s %-15s %9.0f %7.2f %9.0f %7.2f" % (name, case, *cells))

print("%d rounds x %d runs per side; median over rounds" % (rounds, per_round))
print("%-9s %-15s %9s %7s %9s %7s" % ("program", "arguments", "wall us", "x true", "cpu us", "x true"))
row("true", "")
for label, _ in programs:
    for case in cases:
        row(label, " ".join(case))
print("after = %s" % prog)
if other:
    print("other = %s" % other)
PY
echo "load after:  $(uptime)"

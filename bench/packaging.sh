#!/bin/sh
# Source packaging throughput: our tar.gz writer beside GNU tar piped into
# gzip -6, on the same generated tree, pinned to 2 cores and then to all.
#   bench/packaging.sh <build-dir> [tree-dir]
# The tree (about 20,000 files and 300 MB: source-like text of mixed sizes,
# a few MB of random bytes, nested directories) is generated once with a
# fixed seed and kept in tree-dir (default /tmp/rz-packaging-tree).
set -eu
build=${1:?usage: packaging.sh <build-dir> [tree-dir]}
tree=${2:-/tmp/rz-packaging-tree}
prog=$build/bench/bench_packaging
[ -x "$prog" ] || { echo "build with -DRZ_BUILD_BENCH=ON first ($prog missing)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -f "$tree.complete" ]; then
  rm -rf "$tree" "$tree.complete"
  python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20261214)
words = ["def", "return", "self", "import", "class", "for", "in", "if", "else", "value", "result",
         "config", "request", "response", "error", "items", "index", "name", "data", "client", "None",
         "True", "False", "len", "range", "print", "async", "await", "yield", "lambda", "with"]
idents = ["%s_%s" % (rng.choice(words), rng.choice(words)) for _ in range(4000)]
lines = []
for _ in range(20000):
    indent = "    " * rng.randint(0, 4)
    toks = [rng.choice(idents if rng.random() < 0.6 else words) for _ in range(rng.randint(1, 9))]
    lines.append(indent + " ".join(toks) + rng.choice(["", ":", "(", ")", " = 0", ",", "  # " + rng.choice(idents)]))
dirs = [""]
for i in range(600):
    parent = rng.choice(dirs)
    dirs.append(os.path.join(parent, "pkg%d" % i) if parent else "pkg%d" % i)
budget = 300 * 1000 * 1000 - 6 * 1000 * 1000
n_files = 20000 - 6
sizes = [rng.lognormvariate(8.6, 1.3) for _ in range(n_files)]
scale = budget / sum(sizes)
for i, s in enumerate(sizes):
    d = os.path.join(root, rng.choice(dirs))
    os.makedirs(d, exist_ok=True)
    want = max(1, int(s * scale))
    out, n = [], 0
    while n < want:
        l = rng.choice(lines)
        out.append(l)
        n += len(l) + 1
    with open(os.path.join(d, "f%05d.py" % i), "w") as f:
        f.write("\n".join(out)[:want])
for i in range(6):
    with open(os.path.join(root, "blob%d.bin" % i), "wb") as f:
        f.write(rng.randbytes(1000 * 1000))
PY
  touch "$tree.complete"
fi

files=$(find "$tree" -type f | wc -l)
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
entries=$(find "$tree" | wc -l)
echo "tree: $files files, $bytes bytes, $entries entries"
cat "$tree"/blob*.bin > /dev/null; find "$tree" -type f -exec cat {} + > /dev/null  # warm the page cache

all=$(nproc)
# One measured run: prints "seconds size peak-kB".
measure() {
  cpus=$1; shift
  s=$(date +%s%N)
  peak=$(/usr/bin/time -f %M taskset -c "$cpus" "$@" 2>&1 >/dev/null | tail -1)
  e=$(date +%s%N)
  echo "$(( (e - s) / 1000000 )) $peak"
}

printf '%-14s %-6s %10s %12s %10s\n' tool cores MB/s size peak-MB
for cpus in "0-1" "0-$((all - 1))"; do
  n=$(( ${cpus#*-} + 1 ))
  set -- $(measure "$cpus" sh -c "tar -cf - -C '$tree' . | gzip -6 > '$work/gnu.tgz'")
  gms=$1; gpeak=$2; gsize=$(stat -c %s "$work/gnu.tgz")
  set -- $(measure "$cpus" "$prog" "$tree" "$work/ours.tgz")
  oms=$1; opeak=$2; osize=$(stat -c %s "$work/ours.tgz")
  awk -v b="$bytes" -v ms="$gms" -v s="$gsize" -v p="$gpeak" -v n="$n" \
    'BEGIN { printf "%-14s %-6d %10.1f %12d %10.1f\n", "tar|gzip -6", n, b / 1e6 / (ms / 1000), s, p / 1024 }'
  awk -v b="$bytes" -v ms="$oms" -v s="$osize" -v p="$opeak" -v n="$n" \
    'BEGIN { printf "%-14s %-6d %10.1f %12d %10.1f\n", "ours", n, b / 1e6 / (ms / 1000), s, p / 1024 }'
  awk -v g="$gms" -v o="$oms" -v gs="$gsize" -v os="$osize" \
    'BEGIN { printf "  speed-up %.2fx, size ratio %.4f\n", g / o, os / gs }'
  # The archive must read back with GNU tar, with every entry.
  listed=$(tar -tzf "$work/ours.tgz" | wc -l)
  [ "$listed" -eq "$entries" ] || { echo "ours lists $listed entries, want $entries" >&2; exit 1; }
  mkdir "$work/x"
  tar -xzf "$work/ours.tgz" -C "$work/x" || { echo "tar -xzf failed" >&2; exit 1; }
  diff -r "$tree" "$work/x" >/dev/null || { echo "extracted tree differs" >&2; exit 1; }
  rm -rf "$work/x"
done

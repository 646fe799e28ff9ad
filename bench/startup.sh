#!/bin/sh
# Start-up time: median wall time of `ruridez-evu --help` with no stored
# login, beside a program linked against the same libraries that only exits.
#   bench/startup.sh <build-dir> [runs]
set -eu
build=${1:?usage: startup.sh <build-dir> [runs]}
runs=${2:-200}
prog=$build/src/ruridez-evu
floor=$build/bench/bench_minimal_exit
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

if command -v hyperfine >/dev/null 2>&1; then
  HOME=$home hyperfine -N --warmup 10 --runs "$runs" "$floor" "$prog --help"
  exit 0
fi

# Median of `runs` wall times in microseconds.
median() {
  i=0
  while [ "$i" -lt "$runs" ]; do
    s=$(date +%s%N)
    HOME=$home "$@" >/dev/null 2>&1 || true
    e=$(date +%s%N)
    echo $(( (e - s) / 1000 ))
    i=$((i + 1))
  done | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

f=$(median "$floor")
p=$(median "$prog" --help)
echo "minimal program:      median ${f} us"
echo "ruridez-evu --help:   median ${p} us"
awk -v p="$p" -v f="$f" 'BEGIN { printf "ratio:                %.2f\n", p / f }'

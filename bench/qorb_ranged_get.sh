#!/bin/sh
# 1 MiB ranged GETs of a 16 MiB object from the fake storage server on
# 127.0.0.1: our object path (one process, kept-alive connection, 200 reads)
# beside curl fetching the same ranges in one invocation (one connection).
# Prints both medians and their ratio (goal: at most 1.3).
#   bench/qorb_ranged_get.sh <build-dir> [count]
# The build needs -DRZ_BUILD_BENCH=ON.
set -eu
build=${1:?usage: qorb_ranged_get.sh <build-dir> [count]}
count=${2:-200}
server=$build/tests/fake-storage-server
driver=$build/bench/bench_qorb_ranged_get
size=$((16 * 1024 * 1024))
chunk=$((1024 * 1024))
work=$(mktemp -d)
"$server" --object /bench/blob="$size" >"$work/port" &
pid=$!
trap 'kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
while [ ! -s "$work/port" ]; do sleep 0.05; done
port=$(cat "$work/port")
base=http://127.0.0.1:$port

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

"$driver" "$base" bench blob "$size" "$count" | median >"$work/ours"

# One curl invocation, one connection: each range a --next transfer.
i=0
: >"$work/curl.cfg"
while [ "$i" -lt "$count" ]; do
  off=$(( (i * chunk) % (size - chunk + 1) ))
  [ "$i" -gt 0 ] && echo "next" >>"$work/curl.cfg"
  {
    echo "url = \"$base/bench/blob\""
    echo "range = \"$off-$((off + chunk - 1))\""
    echo "header = \"Authorization: Bearer bench-token\""
    echo "output = \"/dev/null\""
    printf '%s\n' 'write-out = "%{time_total} %{num_connects}\n"'
    echo "silent"
  } >>"$work/curl.cfg"
  i=$((i + 1))
done
curl --config "$work/curl.cfg" >"$work/curl.out"
# Every transfer after the first must have reused the connection.
reconnects=$(awk 'NR > 1 && $2 > 0' "$work/curl.out" | wc -l)
[ "$reconnects" -eq 0 ] || echo "warning: curl opened $reconnects further connections" >&2
awk '{printf "%d\n", $1 * 1000000}' "$work/curl.out" | median >"$work/curl"

ours=$(cat "$work/ours")
theirs=$(cat "$work/curl")
echo "get_object 1 MiB ranged GET: median ${ours} us"
echo "curl       1 MiB ranged GET: median ${theirs} us"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio:                       %.2f\n", a / b }'

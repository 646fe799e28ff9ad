#!/bin/sh
# 1 MiB reads of a 256 MiB object through the FUSE bucket mount, beside curl
# fetching the same ranges in one process on one kept-alive connection.
# nginx on 127.0.0.1 serves the object file and passes the bucket's listing
# and lookups (/b1/objects...) to the fake storage server, so both sides
# read the same bytes from the same server. Five rounds, alternated; prints
# the median MiB/s of each side, the ratio of times (goal: at most 1.2) and
# the CPU time per MiB (user and system: the reader and the mount's server,
# or curl), for sequential reads and for 256 random aligned reads. Both sides
# are timed from their first read: the mount's reader has started and opened
# the file before its clock runs, and curl's time and CPU are net of its own
# start-up (a run of curl on file:///dev/null, measured beside each run).
# With a second program (an earlier build, say), it is mounted too and
# alternated in the same rounds, so both come out of one run.
#   bench/fuse_reads.sh <build-dir> [<other-program>]
#   taskset -c 0,1 bench/fuse_reads.sh <build-dir>   (two cores)
# Needs nginx (apt-get install -y nginx), /dev/fuse and fusermount3.
set -eu
build=${1:?usage: fuse_reads.sh <build-dir> [<other-program>]}
other=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/src/ruridez-evu
server=$build/tests/fake-storage-server
driver=$here/pread_driver.py
size=$((256 * 1024 * 1024))
rounds=5
command -v nginx >/dev/null || { echo "fuse_reads.sh: needs nginx (apt-get install -y nginx)" >&2; exit 2; }
for p in "$bin" "$server" ${other:+"$other"}; do
  [ -x "$p" ] || { echo "fuse_reads.sh: $p is not a program (build the tree first)" >&2; exit 2; }
done

work=$(mktemp -d)
pids=""
mounts=""
cleanup() {
  for m in $mounts; do fusermount3 -uz "$m" 2>/dev/null || true; done
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$here/bucket_server.sh"
serve_bucket "$server" "$driver" "$size"

# mount <name> <program>: serves the bucket at $work/<name>; sets $daemon.
mount_with() {
  mkdir -p "$work/$1"
  HOME=$work/home "$2" qorb mount-daemon -- b1 "$work/$1" fuse >"$work/$1.out" 2>&1 &
  daemon=$!
  pids="$pids $daemon"
  mounts="$mounts $work/$1"
  until grep -q " $work/$1 " /proc/self/mountinfo; do sleep 0.05; done
}
mount_with mnt "$bin"
sides="mount:$daemon"
if [ -n "$other" ]; then
  mount_with other "$other"
  sides="other:$daemon $sides"
fi
sides="$sides curl:0"

for pattern in seq rand; do
  python3 "$driver" curl "$base/b1/k1" "$size" "$pattern" "Authorization: Bearer bench-token" >"$work/curl.$pattern"
done

# Each round runs the sides in another order.
round=0
while [ $round -lt $rounds ]; do
  order=$sides
  i=0
  while [ $i -lt $round ]; do order="$(echo "$order" | cut -d' ' -f2-) $(echo "$order" | cut -d' ' -f1)"; i=$((i + 1)); done
  for pattern in seq rand; do
    for side in $order; do
      name=${side%%:*}
      pid=${side#*:}
      if [ "$name" = curl ]; then
        python3 "$driver" run-curl "$work/curl.$pattern" >>"$work/t.curl.$pattern"
      else
        python3 "$driver" read "$work/$([ "$name" = mount ] && echo mnt || echo other)/k1" "$pattern" "$pid" \
          >>"$work/t.$name.$pattern"
      fi
    done
  done
  round=$((round + 1))
done

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for pattern in seq rand; do
  reads=$([ "$pattern" = seq ] && echo $((size >> 20)) || echo 256)
  theirs=$(cut -d' ' -f1 "$work/t.curl.$pattern" | median)
  for side in $sides; do
    name=${side%%:*}
    t=$(cut -d' ' -f1 "$work/t.$name.$pattern" | median)
    cpu=$(cut -d' ' -f2 "$work/t.$name.$pattern" | median)
    awk -v p="$pattern" -v s="$name" -v n="$reads" -v a="$t" -v b="$theirs" -v c="$cpu" 'BEGIN {
      printf "%-4s %3d x 1 MiB  %-5s %7.1f MiB/s  time/curl %.2f  cpu %.3f ms/MiB\n", p, n, s, n / a, a / b, 1000 * c / n }'
  done
done
echo "load: $(uptime | sed 's/.*load average: //')"

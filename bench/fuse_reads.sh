#!/bin/sh
# Reads of a 256 MiB object through the FUSE bucket mount, beside curl
# fetching the same ranges in one process on one kept-alive connection.
# nginx on 127.0.0.1 serves the object file and passes the bucket's listing
# and lookups (/b1/objects...) to the fake storage server, so both sides
# read the same bytes from the same server. Reads of 4 KiB, 128 KiB and
# 1 MiB (the whole object in 1 MiB reads, at least 8 MiB or 256 reads of
# the smaller), sequential and at aligned random offsets, by 1 reader and
# by 8 at once (each its own ranges). Five rounds, alternated; prints the
# median MiB/s of each side, the ratio of times to curl's (1 reader; goal:
# at most 1.2) and the CPU time per MiB (user and system: the readers and
# the mount's server, or curl). Both sides are timed from their first
# read: the mount's readers have started and opened the file before the
# clock runs, and curl's time and CPU are net of its own start-up (a run
# of curl on file:///dev/null, measured beside each run).
# With a second program (an earlier build, say), it is mounted too and
# alternated in the same rounds, so both come out of one run, and the
# ratio of its times and CPU per MiB is printed (mount/other).
# --load runs a busy loop per usable processor all along, at the readers'
# priority: a taskset then puts the load on the readers' own cores.
#   bench/fuse_reads.sh [--load] <build-dir> [<other-program>]
#   taskset -c 0,1 bench/fuse_reads.sh --load <build-dir>   (two cores)
# Needs nginx (apt-get install -y nginx), /dev/fuse and fusermount3.
set -eu
load=0
if [ "${1:-}" = --load ]; then load=1; shift; fi
build=${1:?usage: fuse_reads.sh [--load] <build-dir> [<other-program>]}
other=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/src/ruridez-evu
server=$build/tests/fake-storage-server
driver=$here/pread_driver.py
size=$((256 * 1024 * 1024))
rounds=${FUSE_READS_ROUNDS:-5}  # fewer for a quick look
blocks=${FUSE_READS_BLOCKS:-4096 131072 1048576}  # read sizes, for a quick look at some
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

for block in $blocks; do
  for pattern in seq rand; do
    python3 "$driver" curl "$base/b1/k1" "$size" "$pattern" "Authorization: Bearer bench-token" "$block" \
      >"$work/curl.$block.$pattern"
  done
done

if [ "$load" = 1 ]; then
  cpus=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
  i=0
  while [ $i -lt "$cpus" ]; do
    sh -c 'while :; do :; done' &
    pids="$pids $!"
    i=$((i + 1))
  done
fi

# Each round runs the sides in another order; curl reads alone.
round=0
while [ $round -lt $rounds ]; do
  order=$sides
  i=0
  while [ $i -lt $round ]; do order="$(echo "$order" | cut -d' ' -f2-) $(echo "$order" | cut -d' ' -f1)"; i=$((i + 1)); done
  for block in $blocks; do
    for readers in 1 8; do
      for pattern in seq rand; do
        case=$block.$readers.$pattern
        for side in $order; do
          name=${side%%:*}
          pid=${side#*:}
          if [ "$name" = curl ]; then
            [ "$readers" = 1 ] || continue
            python3 "$driver" run-curl "$work/curl.$block.$pattern" >>"$work/t.curl.$case"
          else
            python3 "$driver" read "$work/$([ "$name" = mount ] && echo mnt || echo other)/k1" "$pattern" "$pid" \
              "$block" "$readers" >>"$work/t.$name.$case"
          fi
        done
      done
    done
  done
  round=$((round + 1))
done

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for block in $blocks; do
  for readers in 1 8; do
    for pattern in seq rand; do
      case=$block.$readers.$pattern
      reads=$(python3 -c "import sys; sys.path.insert(0, '$here'); import pread_driver as d; print(d.reads($block) * $readers)")
      theirs=""
      [ "$readers" = 1 ] && theirs=$(cut -d' ' -f1 "$work/t.curl.$case" | median)
      for side in $sides; do
        name=${side%%:*}
        [ -f "$work/t.$name.$case" ] || continue
        t=$(cut -d' ' -f1 "$work/t.$name.$case" | median)
        cpu=$(cut -d' ' -f2 "$work/t.$name.$case" | median)
        echo "$name $t $cpu" >>"$work/m.$case"
        awk -v p="$pattern" -v s="$name" -v n="$reads" -v k="$block" -v r="$readers" -v a="$t" -v b="$theirs" -v c="$cpu" 'BEGIN {
          mib = n * k / 1048576
          line = sprintf("%-4s %5d x %4d KiB  %d reader%s  %-5s %7.1f MiB/s", p, n, k / 1024, r, r > 1 ? "s" : " ", s, mib / a)
          if (b != "") line = line sprintf("  time/curl %.2f", a / b)
          else line = line "                "
          printf "%s  cpu %.3f ms/MiB\n", line, 1000 * c / mib }'
      done
      if [ -n "$other" ]; then
        awk '{t[$1] = $2; c[$1] = $3} END {
          printf "%55s mount/other: time %.2f  cpu %.2f\n", "", t["mount"] / t["other"], c["mount"] / c["other"] }' "$work/m.$case"
      fi
    done
  done
done
echo "load: $(uptime | sed 's/.*load average: //')"

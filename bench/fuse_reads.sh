#!/bin/sh
# 1 MiB reads of a 256 MiB object through the FUSE bucket mount, beside curl
# fetching the same ranges in one process on one kept-alive connection.
# nginx on 127.0.0.1 serves the object file and passes the bucket's listing
# and lookups (/b1/objects...) to the fake storage server, so both sides
# read the same bytes from the same server. Three rounds, alternated; prints
# the median MiB/s of each side and the ratio of times (goal: at most 1.3)
# for sequential reads and for 256 random aligned reads.
#   bench/fuse_reads.sh <build-dir>
#   taskset -c 0,1 bench/fuse_reads.sh <build-dir>   (two cores)
# Needs nginx (apt-get install -y nginx), /dev/fuse and fusermount3.
set -eu
build=${1:?usage: fuse_reads.sh <build-dir>}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/src/ruridez-evu
server=$build/tests/fake-storage-server
driver=$here/pread_driver.py
size=$((256 * 1024 * 1024))
command -v nginx >/dev/null || { echo "fuse_reads.sh: needs nginx (apt-get install -y nginx)" >&2; exit 2; }

work=$(mktemp -d)
mnt=$work/mnt
mkdir -p "$mnt"
pids=""
cleanup() {
  fusermount3 -uz "$mnt" 2>/dev/null || true
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$here/bucket_server.sh"
serve_bucket "$server" "$driver" "$size"
HOME=$work/home "$bin" qorb mount-daemon -- b1 "$mnt" fuse >"$work/daemon.out" 2>&1 &
pids="$pids $!"
until grep -q " $mnt " /proc/self/mountinfo; do sleep 0.05; done

for pattern in seq rand; do
  python3 "$driver" curl "$base/b1/k1" "$size" "$pattern" "Authorization: Bearer bench-token" >"$work/curl.$pattern"
done

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
timed_curl() {
  start=$(date +%s.%N)
  curl --config "$1"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

for round in 1 2 3; do
  for pattern in seq rand; do
    if [ $((round % 2)) -eq 1 ]; then
      python3 "$driver" read "$mnt/k1" "$pattern" >>"$work/mount.$pattern"
      timed_curl "$work/curl.$pattern" >>"$work/curlt.$pattern"
    else
      timed_curl "$work/curl.$pattern" >>"$work/curlt.$pattern"
      python3 "$driver" read "$mnt/k1" "$pattern" >>"$work/mount.$pattern"
    fi
  done
done

for pattern in seq rand; do
  reads=$([ "$pattern" = seq ] && echo $((size >> 20)) || echo 256)
  ours=$(median <"$work/mount.$pattern")
  theirs=$(median <"$work/curlt.$pattern")
  awk -v p="$pattern" -v n="$reads" -v a="$ours" -v b="$theirs" 'BEGIN {
    printf "%-4s %3d x 1 MiB: mount %7.1f MiB/s   curl %7.1f MiB/s   ratio %.2f\n", p, n, n / a, n / b, a / b }'
done

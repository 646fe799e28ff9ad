#!/bin/sh
# The NFS mount daemon beside curl on the same nginx, which serves a 256 MiB
# object file and passes the bucket's listing (/b1/objects) to the fake
# storage server. Three rounds, sides alternated; each round starts a daemon
# (sudo is the test fake, so it serves without a kernel mount) and measures:
#   copy: the daemon's start-up copy (start to its listening line) against
#         curl -o /dev/null of the object;
#   seq, rand: 1 MiB nfs_preads on one libnfs context, every MiB in order and
#         256 random aligned ones, against curl fetching the same ranges on
#         one kept-alive connection.
# Prints the median MiB/s of each side and the ratio of times (goal: at most
# 1.3), and the daemon's peak RSS (goal: under the object size + 64 MiB).
#   bench/nfs_reads.sh <build-dir>
# Needs nginx (apt-get install -y nginx), root (libnfs binds a privileged
# port, which the export requires) and a build with -DRZ_BUILD_BENCH=ON and
# libnfs-dev installed.
set -eu
build=${1:?usage: nfs_reads.sh <build-dir>}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/src/ruridez-evu
server=$build/tests/fake-storage-server
driver=$build/bench/bench_nfs_read_driver
pyd=$here/pread_driver.py
fakes=$here/../tests/fakes/bin
size=$((256 * 1024 * 1024))
mib=$((size >> 20))
command -v nginx >/dev/null || { echo "nfs_reads.sh: needs nginx (apt-get install -y nginx)" >&2; exit 2; }
[ -x "$driver" ] || { echo "nfs_reads.sh: no $driver (configure with -DRZ_BUILD_BENCH=ON, libnfs-dev)" >&2; exit 2; }

work=$(mktemp -d)
pids=""
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null || true
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$here/bucket_server.sh"
serve_bucket "$server" "$pyd" "$size"

for pattern in seq rand; do
  python3 "$pyd" curl "$base/b1/k1" "$size" "$pattern" "Authorization: Bearer bench-token" >"$work/curl.$pattern"
  python3 -c "import sys; sys.path.insert(0, '$here'); import pread_driver as d
print('\n'.join(str(o) for o in d.offsets($size, '$pattern')))" >"$work/offsets.$pattern"
done
printf 'url = "%s"\noutput = "/dev/null"\nheader = "Authorization: Bearer bench-token"\nsilent\n' \
  "$base/b1/k1" >"$work/curl.copy"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.6f\n", b - a }'; }
timed_curl() {
  start=$(now)
  curl --config "$1"
  since "$start"
}

# Starts a daemon, times its start-up copy, leaves its pid in $daemon and
# its port in $nfsport.
start_daemon() {
  : >"$work/daemon.out"
  start=$(now)
  HOME=$work/home PATH=$fakes:$PATH "$bin" qorb mount-daemon -- b1 "$work/mnt" nfs >"$work/daemon.out" 2>&1 &
  daemon=$!
  until grep -q "securely listening" "$work/daemon.out"; do
    kill -0 "$daemon" 2>/dev/null || { cat "$work/daemon.out" >&2; exit 1; }
    sleep 0.01
  done
  since "$start" >>"$work/ours.copy"
  nfsport=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/daemon.out")
  awk '/VmHWM/ { print $2 }' "/proc/$daemon/status" >>"$work/rss"
}
stop_daemon() {
  kill "$daemon"
  wait "$daemon" 2>/dev/null || true
  daemon=""
}
nfs_reads() {
  "$driver" "nfs://127.0.0.1/export/k1?nfsport=$nfsport&mountport=$nfsport&version=3" "$work/offsets.$1"
}

for round in 1 2 3; do
  if [ $((round % 2)) -eq 1 ]; then
    start_daemon
    timed_curl "$work/curl.copy" >>"$work/curl.copy.t"
  else
    timed_curl "$work/curl.copy" >>"$work/curl.copy.t"
    start_daemon
  fi
  for pattern in seq rand; do
    if [ $((round % 2)) -eq 1 ]; then
      nfs_reads "$pattern" >>"$work/ours.$pattern"
      timed_curl "$work/curl.$pattern" >>"$work/curl.$pattern.t"
    else
      timed_curl "$work/curl.$pattern" >>"$work/curl.$pattern.t"
      nfs_reads "$pattern" >>"$work/ours.$pattern"
    fi
  done
  stop_daemon
done

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for what in copy seq rand; do
  mibs=$([ "$what" = rand ] && echo 256 || echo "$mib")
  ours=$(median <"$work/ours.$what")
  theirs=$(median <"$work/curl.$what.t")
  awk -v w="$what" -v n="$mibs" -v a="$ours" -v b="$theirs" 'BEGIN {
    printf "%-4s %3d MiB: daemon %7.1f MiB/s   curl %7.1f MiB/s   ratio %.2f\n", w, n, n / a, n / b, a / b }'
done
peak=$(sort -n "$work/rss" | tail -1)
awk -v k="$peak" -v m="$mib" 'BEGIN { printf "daemon peak RSS: %.1f MiB (limit %d MiB)\n", k / 1024, m + 64 }'

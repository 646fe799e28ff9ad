#!/bin/sh
# Object transfer throughput beside curl, against nginx on 127.0.0.1 (WebDAV
# PUT; the project's fake server would be the bottleneck):
#   upload:   ruridez-evu qorb object create   vs  curl -T
#   download: bench_qorb_object_get            vs  curl -o /dev/null
# Rounds alternate between the two tools; each figure is the median of three.
# Every run goes under /usr/bin/time for its peak RSS and CPU time (the
# client's own cost, steadier than throughput on a busy disk); a second, smaller
# object shows that memory does not grow with size. Goals: at least 0.9x
# curl's throughput both ways, peak RSS under 32 MB at both sizes.
#   bench/qorb_objects.sh <build-dir> [big-MiB] [small-MiB]
# The build needs -DRZ_BUILD_BENCH=ON; nginx comes from Debian's package.
set -eu
build=$(cd "${1:?usage: qorb_objects.sh <build-dir> [big-MiB] [small-MiB]}" && pwd)
big_mib=${2:-2048}
small_mib=${3:-256}
cli=$build/src/ruridez-evu
getter=$build/bench/bench_qorb_object_get
nginx=${NGINX:-/usr/sbin/nginx}
for tool in "$cli" "$getter" "$nginx" /usr/bin/time curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

. "$(dirname "$0")/put_server.sh"
serve_puts "$nginx" "${TMPDIR:-/tmp}/qorb-objects.XXXXXX" "sendfile on;"

# run NAME COMMAND...: runs it under /usr/bin/time, appends "seconds kib
# user-seconds system-seconds" to $work/NAME. The disk is settled first: the
# previous run's gigabytes still being written back would be timed as well,
# against whichever tool came next.
run() {
  name=$1
  shift
  sync
  /usr/bin/time -f '%e %M %U %S' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || {
    cat "$work/stderr" >&2
    exit 1
  }
  cat "$work/time" >>"$work/$name"
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
mb_per_s() { awk -v mib="$1" -v s="$2" 'BEGIN {printf "%.0f", mib * 1048576 / 1e6 / s}'; }

measure() {
  mib=$1
  label=$2
  head -c "${mib}M" /dev/urandom >"$work/big.bin"
  rm -f "$work"/up_* "$work"/down_*
  for round in 1 2 3; do
    # Alternate which tool goes first.
    if [ $((round % 2)) -eq 1 ]; then order="ours curl"; else order="curl ours"; fi
    for tool in $order; do
      if [ "$tool" = ours ]; then
        (cd "$work" && run up_ours env HOME="$work/home" "$cli" qorb object create big.bin -b bench --api-endpoint "$base")
      else
        run up_curl curl -sS -T "$work/big.bin" "$base/bench/curl.bin"
      fi
    done
    for tool in $order; do
      if [ "$tool" = ours ]; then
        run down_ours "$getter" "$base" bench big.bin /dev/null
      else
        run down_curl curl -sS -o /dev/null "$base/bench/big.bin"
      fi
    done
  done
  cmp -s "$work/big.bin" "$work/www/bench/big.bin" || { echo "uploaded object differs" >&2; exit 1; }
  for way in up down; do
    ours_s=$(cut -d' ' -f1 "$work/${way}_ours" | median)
    curl_s=$(cut -d' ' -f1 "$work/${way}_curl" | median)
    ours_rss=$(cut -d' ' -f2 "$work/${way}_ours" | sort -n | tail -1)
    curl_rss=$(cut -d' ' -f2 "$work/${way}_curl" | sort -n | tail -1)
    ours_cpu=$(awk '{print $3 + $4}' "$work/${way}_ours" | median)
    curl_cpu=$(awk '{print $3 + $4}' "$work/${way}_curl" | median)
    ours_mb=$(mb_per_s "$mib" "$ours_s")
    curl_mb=$(mb_per_s "$mib" "$curl_s")
    printf '%-8s %-4s ours %5s MB/s, CPU %5ss, peak RSS %6s KiB | curl %5s MB/s, CPU %5ss, peak RSS %6s KiB | ratio %s\n' \
      "$label" "$way" "$ours_mb" "$ours_cpu" "$ours_rss" "$curl_mb" "$curl_cpu" "$curl_rss" \
      "$(awk -v a="$curl_s" -v b="$ours_s" 'BEGIN {printf "%.2f", a / b}')"
  done
  rm -f "$work/big.bin" "$work/www/bench/big.bin" "$work/www/bench/curl.bin"
}

measure "$big_mib" "${big_mib}MiB"
measure "$small_mib" "${small_mib}MiB"

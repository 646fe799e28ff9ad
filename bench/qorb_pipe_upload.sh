#!/bin/sh
# Uploads from a pipe (`cat file | ruridez-evu qorb object create /dev/stdin`)
# beside the same bytes uploaded from the file, against nginx on 127.0.0.1
# (WebDAV PUT), for this program and, with a second one, another build:
#   bench/qorb_pipe_upload.sh <program> [<other-program>] [MiB]
# Rounds alternate the order of the sides; per side the median wall time,
# the highest peak RSS of the program (not of cat) and its CPU time, and
# the ratio of each side's median time to the first program's file upload.
# The load average before and after is printed, since a busy machine moves
# the times (the peaks hardly). Every stored object is compared with its
# source; the temporary directory given to the programs must be empty after
# each run.
set -eu
prog=$(realpath "${1:?usage: qorb_pipe_upload.sh <program> [<other-program>] [MiB]}")
names="this = $prog"
other=
if [ $# -ge 2 ] && [ -x "$2" ]; then
  other=$(realpath "$2")
  names="$names, other = $other"
  shift
fi
mib=${2:-96}
rounds=${ROUNDS:-5}
nginx=${NGINX:-/usr/sbin/nginx}
for tool in "$prog" ${other:+"$other"} "$nginx" /usr/bin/time curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

. "$(dirname "$0")/put_server.sh"
serve_puts "$nginx" "${TMPDIR:-/tmp}/qorb-pipe.XXXXXX"
mkdir -p "$work/tmp"
head -c "${mib}M" /dev/urandom >"$work/src.bin"
# Both programs run from fresh copies side by side: a program's peak RSS
# moves by megabytes with how its file sits in the page cache (one just
# linked maps in larger pieces than a copy), which would be no difference
# of the code.
cp "$prog" "$work/this"
prog=$work/this
if [ -n "$other" ]; then
  cp "$other" "$work/other"
  other=$work/other
fi

# one SIDE: uploads once as SIDE says and appends "seconds kib user system"
# to $work/SIDE.
one() {
  side=$1
  case $side in
    *_pipe) input=/dev/stdin ;;
    *) input=$work/src.bin ;;
  esac
  case $side in
    this_*) p=$prog ;;
    *) p=$other ;;
  esac
  sync
  cat "$work/src.bin" | env HOME="$work/home" TMPDIR="$work/tmp" /usr/bin/time -f '%e %M %U %S' \
    -o "$work/time" "$p" qorb object create "$input" -b bench -k "$side" --api-endpoint "$base" \
    >/dev/null 2>"$work/stderr" || {
    cat "$work/stderr" >&2
    exit 1
  }
  cat "$work/time" >>"$work/$side"
  cmp -s "$work/src.bin" "$work/www/bench/$side" || { echo "$side: stored object differs" >&2; exit 1; }
  [ -z "$(ls -A "$work/tmp")" ] || { echo "$side: left in TMPDIR: $(ls -A "$work/tmp")" >&2; exit 1; }
  rm -f "$work/www/bench/$side"
}

sides="this_file this_pipe"
[ -n "$other" ] && sides="$sides other_file other_pipe"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
round=1
while [ "$round" -le "$rounds" ]; do
  order=$sides
  # Reverse the order every other round.
  [ $((round % 2)) -eq 0 ] && order=$(echo "$sides" | tr ' ' '\n' | tac | tr '\n' ' ')
  for side in $order; do one "$side"; done
  round=$((round + 1))
done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
ref=$(cut -d' ' -f1 "$work/this_file" | median)
echo "$mib MiB, $rounds rounds; $names"
for side in $sides; do
  s=$(cut -d' ' -f1 "$work/$side" | median)
  rss=$(cut -d' ' -f2 "$work/$side" | sort -n | tail -1)
  cpu=$(awk '{print $3 + $4}' "$work/$side" | median)
  printf '%-11s median %6ss  peak RSS %7s KiB  CPU %5ss  time / this_file %s\n' \
    "$side" "$s" "$rss" "$cpu" "$(awk -v a="$s" -v b="$ref" 'BEGIN {printf "%.2f", a / b}')"
done

#!/bin/bash
# Throughput of trimwell-import against cat on the same stream.
#
#   bench/import/run.sh [BUILD_DIR] [SECONDS]
#
# Makes an H.264 and an MPEG-2 test stream of SECONDS seconds (default 120)
# with ffmpeg in a scratch directory, reads each once with cat so that both
# contenders start from the page cache, then times (best of 3):
#   cat IN > /dev/null     reading only
#   cat IN > copy.ts       reading and writing the same bytes
#   trimwell-import IN rec reading, indexing, writing rec.ts/.nts/.hmt
# and prints MB/s for each. Not a test: nothing is asserted. Needs ffmpeg,
# installed when missing and run as root.
set -euo pipefail
build=${1:-build}
seconds=${2:-120}
. "$(dirname "$0")/../../scripts/lib/ensure-packages"
ensure_packages ffmpeg
import=$(cd "$build" && pwd)/trimwell-import
[ -x "$import" ] || { echo "no $import: build first"; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/trimwell-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"

make_stream() {  # name codec-args...
  local name=$1; shift
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t "$seconds" "$@" \
    -f mpegts -mpegts_m2ts_mode 1 "$name"
}

best() {  # prints the best wall time of 3 runs of the command, in seconds
  local best=
  for _ in 1 2 3; do
    local start end t
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}

make_stream hd.m2ts -c:v libx264 -preset ultrafast -g 50 -b:v 12M -c:a aac
make_stream sd.m2ts -c:v mpeg2video -g 12 -bf 2 -b:v 12M -c:a mp2

for s in hd.m2ts sd.m2ts; do
  size=$(stat -c %s "$s")
  cat "$s" > /dev/null
  t_cat=$(best cat "$s")
  t_copy=$(best sh -c "cat $s > copy.ts")
  t_import=$(best "$import" "$s" rec)
  frames=$(( $(stat -c %s rec.nts) / ( $(od -An -tu1 -j1176 -N1 rec.hmt) == 2 ? 64 : 32 ) ))
  printf '%s: %d MB, %d frames\n' "$s" $((size / 1000000)) "$frames"
  for pair in "cat>/dev/null:$t_cat" "cat>file:$t_copy" "trimwell-import:$t_import"; do
    name=${pair%%:*}; t=${pair#*:}
    awk -v n="$name" -v t="$t" -v s="$size" 'BEGIN { printf "  %-16s %7.3f s  %8.1f MB/s\n", n, t, s / t / 1e6 }'
  done
done

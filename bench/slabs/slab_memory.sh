#!/usr/bin/env bash
# Peak resident memory and wall time of tarvane against tarvane_slabs on the demo dataset.
#
#   bench/slabs/slab_memory.sh [buildDirectory [numIter]]
#
# 1. Demo data with 256 x 256 x 256 reference planes: tarvane, then tarvane_slabs with
#    blockZsize 64, on the same files; prints both peaks, both times and the slab program's peak
#    as a fraction of tarvane's.
# 2. tarvane_slabs on two demo datasets with the same plane size (256 x 256 and 512 x 128 views)
#    but z extents 256 and 512: the slab-bound part of the peak stays, only the full result and
#    the one view being warped grow with z.
# Other jobs on the machine make the times noisy; the memory figures are not affected.
set -euo pipefail

build=$(realpath "${1:-build}")
numIter=${2:-10}
for program in tarvane tarvane_slabs tarvane_demo_data; do
  [ -x "$build/apps/$program" ] || { echo "missing $build/apps/$program (build first)"; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (scripts/install-deps.sh installs it)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvane_slab_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a program under /usr/bin/time; prints "<peak MiB> <seconds>".
measure() {
  local log=$1; shift
  /usr/bin/time -f "%M %e" -o "$log.time" "$@" > "$log" 2>&1 || { echo "failed: $* (see output below)"; tail -20 "$log"; exit 1; }
  awk '{ printf "%.0f %s\n", $1 / 1024, $2 }' "$log.time"
}

# Demo data in $1 with views of $2 x $3; writes whole.xml and slabs.xml beside parameters.xml.
make_data() {
  "$build/apps/tarvane_demo_data" "$1" "$2" "$3" > "$1.log"
  sed -e "s/<deconvolution /<deconvolution prefix=\"whole\" /" \
      -e "s/numIter=\"[0-9]*\"/numIter=\"$numIter\"/" "$1/parameters.xml" > "$1/whole.xml"
  sed -e "s/<deconvolution /<deconvolution prefix=\"slabs\" blockZsize=\"64\" /" \
      -e "s/numIter=\"[0-9]*\"/numIter=\"$numIter\"/" "$1/parameters.xml" > "$1/slabs.xml"
}

echo "numIter $numIter, $(nproc) logical processors"
make_data "$work/d256" 256 256
read -r wholeMiB wholeSec < <(measure "$work/whole256.log" "$build/apps/tarvane" "$work/d256/whole.xml")
read -r slabMiB slabSec < <(measure "$work/slabs256.log" "$build/apps/tarvane_slabs" "$work/d256/slabs.xml")
slabCount=$(grep -c "Processing block in Z" "$work/slabs256.log")
echo
echo "256 x 256 x 256 output, 4 views"
printf "  %-14s peak %6s MiB  time %7s s\n" tarvane "$wholeMiB" "$wholeSec" \
  tarvane_slabs "$slabMiB" "$slabSec"
awk -v s="$slabMiB" -v w="$wholeMiB" -v n="$slabCount" -v ts="$slabSec" -v tw="$wholeSec" \
  'BEGIN { printf "  slabs (%d of blockZsize 64): peak %.2f of tarvane'"'"'s (goal <= 0.5), time %.2f x\n", n, s / w, ts / tw }'

make_data "$work/d512" 512 128
read -r slab512MiB slab512Sec < <(measure "$work/slabs512.log" "$build/apps/tarvane_slabs" "$work/d512/slabs.xml")
echo
echo "tarvane_slabs, blockZsize 64, same plane size (65536 voxels), two z extents"
printf "  z %4d: peak %6s MiB  time %7s s  (%d slabs)\n" 256 "$slabMiB" "$slabSec" "$slabCount" \
  512 "$slab512MiB" "$slab512Sec" "$(grep -c "Processing block in Z" "$work/slabs512.log")"
awk -v a="$slabMiB" -v b="$slab512MiB" \
  'BEGIN { printf "  peak growth from z 256 to 512: %.2f x (one full output volume is %d MiB at z 256)\n", b / a, 256 * 256 * 256 * 4 / 1048576 }'

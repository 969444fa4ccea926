#!/usr/bin/env bash
# What --check estimates against what the run takes: peak resident memory and wall time of
# tarvane on the demo at 128 and 256 (4 views, contrast weights, total variation) and of
# tarvane_slabs on the demo at 256 (all its jobs in one process, and one slab job alone), each
# beside its check's estimate, with the ratios and the time the check itself took.
#
#   bench/pipeline/check_estimates.sh [buildDirectory [numIter [blockZsize]]]
#
# Prints a Markdown table (the rows of docs/benchmarks/) and the machine's load before and after.
# Memory figures do not depend on the load; times do: the check measures its calibration under
# the load of the moment, so a changing load moves the ratio.
set -euo pipefail

build=$(realpath "${1:-build}")
numIter=${2:-10}
blockZsize=${3:-128}
for program in tarvane tarvane_slabs tarvane_demo_data; do
  [ -x "$build/apps/$program" ] || { echo "missing $build/apps/$program (build first)"; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (scripts/install-deps.sh installs it)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvane_estimates.XXXXXX")
trap 'rm -rf "$work"' EXIT

# MiB from the check's "Memory of <what>: N unit" line.
checkMiB() {
  grep -F "Memory of $2:" "$1" | head -1 | awk '
    { sub(/^[^:]*: /, ""); n = $1; u = $2 }
    END { printf "%.0f", u == "GiB" ? n * 1024 : (u == "KiB" ? n / 1024 : n) }'
}
checkSeconds() { sed -n 's/^Time of the whole run: about \([0-9.e+]*\) s.*/\1/p' "$1"; }

# Runs a command under /usr/bin/time; prints "<peak MiB> <seconds>".
measure() {
  local log=$1; shift
  /usr/bin/time -f "%M %e" -o "$log.time" "$@" > "$log" 2>&1 || { echo "failed: $* (see $log)"; tail -20 "$log"; exit 1; }
  awk '{ printf "%.0f %s\n", $1 / 1024, $2 }' "$log.time"
}

row() {  # name, check MiB, peak MiB, check s, run s, check's own s
  awk -v n="$1" -v cm="$2" -v pm="$3" -v cs="$4" -v rs="$5" -v own="$6" 'BEGIN {
    printf "| %s | %d | %d | %.2f | %.1f | %.1f | %.2f | %.1f |\n", n, cm, pm, cm / pm, cs, rs, cs / rs, own }'
}

# A check, then the run: one table row.
compare() {
  local name=$1 program=$2 params=$3 what=$4 log
  log=$work/$(basename "$params" .xml)
  read -r _ ownSec < <(measure "$log.check" "$build/apps/$program" --check "$params")
  read -r peak sec < <(measure "$log.run" "$build/apps/$program" "$params")
  row "$name" "$(checkMiB "$log.check" "$what")" "$peak" "$(checkSeconds "$log.check")" "$sec" "$ownSec"
}

echo "$(lscpu | sed -n 's/^Model name: *//p'), $(nproc) logical processors; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "numIter $numIter, blockZsize $blockZsize for tarvane_slabs"
echo
echo "| run | check MiB | peak MiB | ratio | check s | run s | ratio | check's own s |"
echo "|---|---|---|---|---|---|---|---|"
for x in 128 256; do
  "$build/apps/tarvane_demo_data" "$work/d$x" "$x" > /dev/null
  sed -e "s/numIter=\"[0-9]*\"/numIter=\"$numIter\"/" "$work/d$x/parameters.xml" > "$work/d$x/whole$x.xml"
  compare "tarvane, demo $x" tarvane "$work/d$x/whole$x.xml" tarvane
done
sed -e "s/<deconvolution /<deconvolution prefix=\"slabs\" blockZsize=\"$blockZsize\" /" \
  "$work/d256/whole256.xml" > "$work/d256/slabs256.xml"
compare "tarvane_slabs, demo 256" tarvane_slabs "$work/d256/slabs256.xml" tarvane_slabs
# One slab job alone, after the weights jobs (the whole run has assembled and removed its parts).
slabs=$work/d256/slabs256.xml
count=$("$build/apps/tarvane_slabs" "$slabs" --plan | sed -n 's/^slabs //p')
middle=$((count / 2))
"$build/apps/tarvane_slabs" "$slabs" --weights > "$work/weights.run"
read -r slabPeak _ < <(measure "$work/slab.run" "$build/apps/tarvane_slabs" "$slabs" --slabs "$middle")
awk -v cm="$(checkMiB "$work/slabs256.check" "tarvane_slabs --slabs (one slab)")" -v pm="$slabPeak" \
  'BEGIN { printf "| tarvane_slabs --slabs (one slab), demo 256 | %d | %d | %.2f | | | | |\n", cm, pm, cm / pm }'
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

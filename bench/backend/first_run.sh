#!/usr/bin/env bash
# The first run on a size (empty FFT plan cache) beside a run whose cache holds the measured plans
# and a run with estimated plans, on the demo data, interleaved in each repetition so that load
# changes touch all three alike. Prints each repetition and the median ratios to the estimated run.
#   bench/backend/first_run.sh [buildDirectory [viewX [iterations [repetitions]]]]
set -euo pipefail

build=$(realpath "${1:-build}")
size=${2:-}
iterations=${3:-10}
repetitions=${4:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/apps/tarvane_demo_data" "$work" $size >/dev/null
sed -i "s/<deconvolution /<deconvolution numIter=\"$iterations\" /" "$work/parameters.xml"
mkdir -p "$work/warm"
# Fills the warm cache (the first run measures at its end).
env -u TARVANE_FFT_PLANNING XDG_CACHE_HOME="$work/warm" TARVANE_FFT_MEASURING_SECONDS=600 \
  "$build/apps/tarvane" "$work/parameters.xml" >/dev/null

seconds() {
  local TIMEFORMAT='%R'
  { time env "$@" "$build/apps/tarvane" "$work/parameters.xml" >/dev/null; } 2>&1
}

printf '%-4s %10s %10s %10s\n' rep first_s cached_s estimate_s
for rep in $(seq "$repetitions"); do
  empty="$work/empty$rep"
  mkdir -p "$empty"
  first=$(seconds -u TARVANE_FFT_PLANNING XDG_CACHE_HOME="$empty")
  cached=$(seconds -u TARVANE_FFT_PLANNING XDG_CACHE_HOME="$work/warm")
  estimated=$(seconds XDG_CACHE_HOME="$work/warm" TARVANE_FFT_PLANNING=estimate)
  printf '%-4s %10s %10s %10s\n' "$rep" "$first" "$cached" "$estimated"
done | tee "$work/rows"
# The middle value of a column of ratios.
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
first=$(awk '{printf "%.3f\n", $2 / $4}' "$work/rows" | median)
cached=$(awk '{printf "%.3f\n", $3 / $4}' "$work/rows" | median)
echo "median first/estimate $first, cached/estimate $cached"

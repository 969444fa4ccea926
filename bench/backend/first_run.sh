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
XDG_CACHE_HOME="$work/warm" "$build/apps/tarvane" "$work/parameters.xml" >/dev/null

seconds() {
  local TIMEFORMAT='%R'
  { time env "$@" "$build/apps/tarvane" "$work/parameters.xml" >/dev/null; } 2>&1
}

printf '%-4s %10s %10s %10s\n' rep first_s cached_s estimate_s
for rep in $(seq "$repetitions"); do
  empty="$work/empty$rep"
  mkdir -p "$empty"
  first=$(seconds XDG_CACHE_HOME="$empty" -u TARVANE_FFT_PLANNING)
  cached=$(seconds XDG_CACHE_HOME="$work/warm" -u TARVANE_FFT_PLANNING)
  estimated=$(seconds XDG_CACHE_HOME="$work/warm" TARVANE_FFT_PLANNING=estimate)
  printf '%-4s %10s %10s %10s\n' "$rep" "$first" "$cached" "$estimated"
done | tee "$work/rows"
awk '{f[NR] = $2 / $4; c[NR] = $3 / $4} END {
  n = asort(f); asort(c); m = int((n + 1) / 2)
  printf "median first/estimate %.2f, cached/estimate %.2f\n", f[m], c[m]
}' <(tail -n +2 "$work/rows")

#!/usr/bin/env bash
# Wall and CPU time of the demo fusion on an idle machine and beside 8 busy processes: this build's
# program (its host threads sleep while they wait) and, when a second build directory is given (one
# of a commit whose kernels ran on OpenMP's threads), that build's program with its OpenMP threads
# waiting passively and spinning as libgomp does by default (GOMP_SPINCOUNT=300000, its spin count
# when no policy is set). Each figure is the median wall time of a few runs, with the CPU time of
# that run.
#   bench/backend/busy_machine.sh [buildDirectory [viewX [runs [openMPBuildDirectory]]]]
set -euo pipefail

build=$(realpath "${1:-build}")
size=${2:-}
runs=${3:-3}
openmp_build=${4:+$(realpath "$4")}
work=$(mktemp -d)
spinners=()
stop_spinners() {
  for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null || true; done
  spinners=()
}
trap 'stop_spinners; rm -rf "$work"' EXIT

"$build/apps/tarvane_demo_data" "$work" $size >/dev/null

# Fusions by the program of build $1 with the environment changes given; prints "wall cpu" in
# seconds of the median run.
fuse() {
  local TIMEFORMAT='%R %U %S' program=$1/apps/tarvane
  shift
  for _ in $(seq "$runs"); do
    { time env "$@" "$program" "$work/parameters.xml" >/dev/null; } 2>&1
  done | sort -n | awk -v middle=$(((runs + 1) / 2)) 'NR == middle {printf "%8.2f %8.2f", $1, $2 + $3}'
}

printf '%-10s %-10s %8s %8s\n' machine threads wall_s cpu_s
for load in idle busy; do
  if [ "$load" = busy ]; then
    for _ in 1 2 3 4 5 6 7 8; do yes >/dev/null & spinners+=($!); done
  fi
  printf '%-10s %-10s %s\n' "$load" pool "$(fuse "$build")"
  if [ -n "$openmp_build" ]; then
    printf '%-10s %-10s %s\n' "$load" passive "$(fuse "$openmp_build" OMP_WAIT_POLICY=passive)"
    printf '%-10s %-10s %s\n' "$load" spinning "$(fuse "$openmp_build" -u OMP_WAIT_POLICY GOMP_SPINCOUNT=300000)"
  fi
  stop_spinners
done

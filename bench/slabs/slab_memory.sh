#!/usr/bin/env bash
# Peak resident memory and wall time of tarvane_slabs: against tarvane, job by job against the
# output depth, and on a fusion larger than the process's memory limit.
#
#   bench/slabs/slab_memory.sh [buildDirectory [numIter [baselineProgram]]]
#
# 1. Demo data with 256 x 256 x 256 reference planes: tarvane, then tarvane_slabs with blockZsize
#    64 (all steps in one process), on the same files: both peaks and times.
# 2. The jobs of tarvane_slabs (one view's weights, one slab, the assembly) on two demo datasets
#    with the same plane size (256 x 256 and 512 x 128 views, 65536 voxels) and output depths 256
#    and 512: each peak should stay flat in z (goal: within 10 %), and below what tarvane_slabs
#    --check estimates for the job (what scripts/tarvane-slurm asks Slurm for).
# 3. A fusion whose output (1024 x 128 x 1024 floats, 512 MiB) and views (4 x 1024 x 128 x 512,
#    1 GiB as floats) exceed an address-space limit of 1 GiB, and of 1.25 GiB, set with prlimit
#    --as, blockZsize 32: it must complete; compared with the same without the limit. With baselineProgram (a tarvane_slabs
#    built before the out-of-core slabs, which needs more than the limit and runs without it) also
#    its time and whether its result and the unlimited one are the same bytes.
# Other jobs on the machine make the times noisy; the memory figures are not affected. FFT plans
# are estimated, as the earlier program's were: measured plans may use other algorithms, which
# moves results at rounding level, and byte comparisons need the same plans.
set -euo pipefail
export TARVANE_FFT_PLANNING=estimate

build=$(realpath "${1:-build}")
numIter=${2:-10}
baseline=${3:+$(realpath "$3")}
for program in tarvane tarvane_slabs tarvane_demo_data; do
  [ -x "$build/apps/$program" ] || { echo "missing $build/apps/$program (build first)"; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (scripts/install-deps.sh installs it)"; exit 1; }
slabs="$build/apps/tarvane_slabs"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvane_slab_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a program under /usr/bin/time; prints "<peak MiB> <seconds>".
measure() {
  local log=$1; shift
  /usr/bin/time -f "%M %e" -o "$log.time" "$@" > "$log" 2>&1 || { echo "failed: $* (see output below)"; tail -20 "$log"; exit 1; }
  awk '{ printf "%.0f %s\n", $1 / 1024, $2 }' "$log.time"
}

# Demo data in $1 with views of $2 x $3; writes whole.xml and slabs.xml (blockZsize $4, default 64)
# beside parameters.xml.
make_data() {
  "$build/apps/tarvane_demo_data" "$1" "$2" "$3" > "$1.log"
  sed -e "s/<deconvolution /<deconvolution prefix=\"whole\" /" \
      -e "s/numIter=\"[0-9]*\"/numIter=\"$numIter\"/" "$1/parameters.xml" > "$1/whole.xml"
  sed -e "s/<deconvolution /<deconvolution prefix=\"slabs\" blockZsize=\"${4:-64}\" /" \
      -e "s/numIter=\"[0-9]*\"/numIter=\"$numIter\"/" "$1/parameters.xml" > "$1/slabs.xml"
}

echo "numIter $numIter, $(nproc) logical processors"
make_data "$work/d256" 256 256
read -r wholeMiB wholeSec < <(measure "$work/whole256.log" "$build/apps/tarvane" "$work/d256/whole.xml")
read -r slabMiB slabSec < <(measure "$work/slabs256.log" "$slabs" "$work/d256/slabs.xml")
echo
echo "256 x 256 x 256 output, 4 views, all steps in one process"
printf "  %-14s peak %6s MiB  time %7s s\n" tarvane "$wholeMiB" "$wholeSec" tarvane_slabs "$slabMiB" "$slabSec"
awk -v s="$slabMiB" -v w="$wholeMiB" -v ts="$slabSec" -v tw="$wholeSec" \
  'BEGIN { printf "  tarvane_slabs: peak %.2f of tarvane'"'"'s, time %.2f x\n", s / w, ts / tw }'

# Peaks of the jobs on the data in $1: one view's weights, a middle slab, the assembly.
jobPeaks() {
  local params=$1/slabs.xml count middle
  count=$("$slabs" "$params" --plan | sed -n 's/^slabs //p')
  middle=$((count / 2))
  "$slabs" "$params" --weights > "$1/weights.log"
  rm -f "$1"/*.parts/weights_view1.vxs
  read -r w _ < <(measure "$1/weights1.log" "$slabs" "$params" --weights --view 1)
  "$slabs" "$params" --slabs "0-$((middle - 1))" > "$1/before.log"
  read -r s _ < <(measure "$1/slab.log" "$slabs" "$params" --slabs "$middle")
  "$slabs" "$params" --slabs "$((middle + 1))-$((count - 1))" > "$1/after.log"
  read -r a _ < <(measure "$1/assemble.log" "$slabs" "$params" --assemble)
  echo "$w $s $a"
}

# The check's estimates of the same jobs, MiB.
jobEstimates() {
  "$slabs" --check "$1/slabs.xml" | awk '
    function mib(n, unit) { return unit == "GiB" ? n * 1024 : (unit == "KiB" ? n / 1024 : n) }
    /^Memory of tarvane_slabs --(weights|slabs|assemble)/ { sub(/^[^:]*: /, ""); printf "%.0f ", mib($1, $2) }
    END { print "" }'
}

make_data "$work/d512" 512 128
read -r w256 s256 a256 < <(jobPeaks "$work/d256")
read -r w512 s512 a512 < <(jobPeaks "$work/d512")
read -r cw256 cs256 ca256 < <(jobEstimates "$work/d256")
read -r cw512 cs512 ca512 < <(jobEstimates "$work/d512")
echo
echo "tarvane_slabs jobs, blockZsize 64, same plane size (65536 voxels), peak MiB (and --check's estimate)"
printf "  %-22s %8s %8s %8s %10s %10s\n" "" "z 256" "z 512" "512/256" "check 256" "check 512"
for row in "weights of one view:$w256:$w512:$cw256:$cw512" "one slab:$s256:$s512:$cs256:$cs512" \
           "assembly:$a256:$a512:$ca256:$ca512"; do
  IFS=: read -r name a b ca cb <<< "$row"
  awk -v n="$name" -v a="$a" -v b="$b" -v ca="$ca" -v cb="$cb" \
    'BEGIN { printf "  %-22s %8d %8d %8.2f %10d %10d\n", n, a, b, b / a, ca, cb }'
done

make_data "$work/big" 1024 128 32
result="$work/big/view0.vxs_tarvane_slabs_iter${numIter}_lambdaTV000100.vxs"
blocks() { grep -c "performing Lucy_Richardson" "$1"; }
same() { cmp -s "$1" "$2" && echo "the same bytes" || echo "DIFFERENT"; }
# Where two results differ: the largest difference in 16-bit levels and the rows y it occurs in
# (the blocks are cut along y), through the Python package when the build has made it.
python="$build/python-package/venv/bin/python"
where() {
  [ -x "$python" ] || { echo "(no $python to compare with: ctest -R python_package makes it)"; return; }
  "$python" - "$1" "$2" <<'EOF'
import sys
import numpy as np
import tarvane
a, b = (tarvane.read(f) for f in sys.argv[1:3])
d = np.abs(a - b)  # the stored 16-bit levels, read back as floats
rows = np.flatnonzero(d.max(axis=(0, 2)) > 0)
print(f"largest difference {d.max():.0f} of 16384 levels, in {np.count_nonzero(d)} of {d.size} voxels, "
      f"rows y {rows.min()} to {rows.max()} of {a.shape[1]}" if rows.size else "no difference")
EOF
}
read -r freeMiB freeSec < <(measure "$work/free.log" "$slabs" "$work/big/slabs.xml")
mv "$result" "$work/free.vxs"
echo
echo "1024 x 128 x 1024 output (512 MiB of floats), 4 views of 1024 x 128 x 512 (1 GiB as floats),"
echo "blockZsize 32, $(grep -c "Processing block in Z" "$work/free.log") slabs"
printf "  %-36s peak %6s MiB  time %7s s  %4d blocks\n" "tarvane_slabs, no limit" "$freeMiB" "$freeSec" \
  "$(blocks "$work/free.log")"
# Both limits lie below the 1.5 GiB of output and views. Under 1 GiB less memory is left for the
# deconvolution's blocks, so it cuts each slab into more of them, which moves the result at their
# seams.
for limitMiB in 1024 1280; do
  read -r bigMiB bigSec < <(measure "$work/big$limitMiB.log" prlimit --as=$((limitMiB * 1024 * 1024)) "$slabs" \
    "$work/big/slabs.xml")
  printf "  %-36s peak %6s MiB  time %7s s  %4d blocks\n" "tarvane_slabs, address space $limitMiB MiB" "$bigMiB" \
    "$bigSec" "$(blocks "$work/big$limitMiB.log")"
  echo "    against the run without a limit: $(same "$result" "$work/free.vxs"); $(where "$result" "$work/free.vxs")"
  mv "$result" "$work/limited$limitMiB.vxs"
done
mv "$work/free.vxs" "$result"
if [ -n "$baseline" ]; then
  sed -i 's/prefix="slabs"/prefix="baseline"/' "$work/big/slabs.xml"
  read -r baseMiB baseSec < <(measure "$work/baseline.log" "$baseline" "$work/big/slabs.xml")
  printf "  %-36s peak %6s MiB  time %7s s  %4d blocks\n" "baseline, no limit" "$baseMiB" "$baseSec" \
    "$(blocks "$work/baseline.log")"
  echo "  results without the limit and of the baseline: $(same "$result" \
    "$work/big/view0.vxs_tarvane_baseline_iter${numIter}_lambdaTV000100.vxs")"
  awk -v a="$bigSec" -v f="$freeSec" -v b="$baseSec" \
    'BEGIN { printf "  time against the baseline: %.2f (limit 1.25 GiB), %.2f (no limit)\n", a / b, f / b }'
fi

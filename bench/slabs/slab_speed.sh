#!/usr/bin/env bash
# Wall time of tarvane_slabs against tarvane on the same demo views, stage by stage, as ratios
# measured side by side in one run.
#
#   bench/slabs/slab_speed.sh [buildDirectory [numIter [viewX [repetitions [blockZsize]]]]]
#
# Demo data with views of viewX x viewX x viewX/2 voxels (default 256) and an output frame of
# viewX^3. Each repetition runs, one after the other: tarvane; tarvane_slabs with blockZsize
# viewX (one slab, nothing cut: the slab path's own cost); tarvane_slabs with the given
# blockZsize (default viewX / 2: slabs cut along z, each computing overlap planes it throws away).
# tarvane_slabs runs all its steps in one process, from no part files.
#
# Per run the stages' times come from the programs' "Took" lines: reading the views, contrast
# weights, warps, deconvolution, writing the result. The ratios:
#   weights   the streamed weights (which read their view themselves) against tarvane's weights,
#             and against tarvane's weights plus its reading of the views;
#   total     each slab run against tarvane;
#   overlap   the cut run's planes through the FFTs per result plane along z, as --check prints
#             it, and its total with the deconvolution divided by that figure (the FFTs' planes of
#             the overlap), then with the slabs' reading and warps divided by it too (each slab
#             reads and warps its overlap planes as well): the slab path's cost apart from the
#             overlap's.
# Other jobs on the machine make every time noisy: the load is printed before and after, and the
# ratios are taken within each repetition.
set -euo pipefail
export TARVANE_FFT_PLANNING=estimate

build=$(realpath "${1:-build}")
numIter=${2:-10}
viewX=${3:-256}
repetitions=${4:-1}
blockZsize=${5:-$((viewX / 2))}
for program in tarvane tarvane_slabs tarvane_demo_data; do
  [ -x "$build/apps/$program" ] || { echo "missing $build/apps/$program (build first)"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvane_slab_speed.XXXXXX")
trap 'rm -rf "$work"' EXIT

data="$work/data"
"$build/apps/tarvane_demo_data" "$data" "$viewX" "$viewX" > "$work/data.log"
params() {  # params <prefix> [blockZsize]: a parameter file beside the demo's
  sed -e "s/<deconvolution /<deconvolution prefix=\"$1\" ${2:+blockZsize=\"$2\" }/" \
      -e "s/numIter=\"[0-9]*\"/numIter=\"$numIter\"/" "$data/parameters.xml" > "$data/$1.xml"
}
params whole
params one "$viewX"
params cut "$blockZsize"

fftFactor() {
  "$build/apps/tarvane_slabs" --check "$data/$1.xml" |
    sed -n 's/^Slabs: .*: \([0-9.]*\) planes* through the FFTs per result plane along z.*/\1/p'
}
oneFactor=$(fftFactor one)
cutFactor=$(fftFactor cut)

# The stages of a log, in seconds: read weights warp deconvolution write total. A "Took" line
# closes the first stage line before it ("Reading view" before "Reading PSF").
stages() {
  awk '
    /^Reading view /                          { if (s == "") s = "read" }
    /^Reading PSF /                           { if (s == "") s = "psf" }
    /^Calculating constrast weights/          { if (s == "") s = "weights" }
    /^Applying affine transformation/         { if (s == "") s = "warp" }
    /^Calculating multiview deconvolution/    { if (s == "") s = "deconvolution" }
    /^Writing result/                         { if (s == "") s = "write" }
    /^Took [0-9]+ ms/                         { if (s != "") t[s] += $2 / 1000; s = "" }
    /^Total process +took [0-9]+ ms/          { total = $(NF - 1) / 1000 }
    END { printf "%.1f %.1f %.1f %.1f %.1f %.1f\n", t["read"], t["weights"], t["warp"], t["deconvolution"], t["write"], total }
  ' "$1"
}

run() {  # run <log> <program> <parameters>
  rm -rf "$data"/*.parts "$data"/*_tarvane_*
  "$build/apps/$2" "$data/$3.xml" > "$1" 2>&1 || { echo "failed: $2 $3 (see below)"; tail -20 "$1"; exit 1; }
}

echo "$(lscpu | sed -n 's/^Model name: *//p'), $(nproc) logical processors"
echo "commit $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "views ${viewX} x ${viewX} x $((viewX / 2)), output ${viewX}^3, 4 views, numIter $numIter, estimated FFT plans"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf "%-4s %-26s %7s %8s %7s %9s %7s %8s\n" rep run read weights warps deconv write total
for ((r = 1; r <= repetitions; r++)); do
  run "$work/whole.log" tarvane whole
  run "$work/one.log" tarvane_slabs one
  run "$work/cut.log" tarvane_slabs cut
  read -r wr ww wp wd wo wt < <(stages "$work/whole.log")
  read -r or ow op od oo ot < <(stages "$work/one.log")
  read -r cr cw cp cd co ct < <(stages "$work/cut.log")
  printf "%-4s %-26s %7s %8s %7s %9s %7s %8s\n" "$r" tarvane "$wr" "$ww" "$wp" "$wd" "$wo" "$wt" \
    "" "tarvane_slabs, one slab" "$or" "$ow" "$op" "$od" "$oo" "$ot" \
    "" "tarvane_slabs, blockZsize $blockZsize" "$cr" "$cw" "$cp" "$cd" "$co" "$ct"
  awk -v ww="$ww" -v wr="$wr" -v wt="$wt" -v ow="$ow" -v ot="$ot" -v cw="$cw" -v cd="$cd" -v ct="$ct" \
      -v cr="$cr" -v cp="$cp" -v f="$cutFactor" -v f1="$oneFactor" 'BEGIN {
    printf "     weights, slabs / tarvane: %.2f (one slab), %.2f (cut); against tarvane'"'"'s weights and reading: %.2f, %.2f\n",
      ow / ww, cw / ww, ow / (ww + wr), cw / (ww + wr)
    printf "     total, slabs / tarvane: %.2f (one slab, %s plane through the FFTs per plane), %.2f (cut, %s planes per plane)\n",
      ot / wt, f1, ct / wt, f
    printf "     cut without the overlap'"'"'s cost: deconvolution / %s: %.2f of tarvane; reading, warps and deconvolution / %s: %.2f\n",
      f, (ct - cd + cd / f) / wt, f, (ct - (cr + cp + cd) * (1 - 1 / f)) / wt
  }'
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

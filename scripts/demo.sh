#!/usr/bin/env bash
# Fuses the built-in synthetic dataset and shows the gain:
#   scripts/demo.sh [buildDirectory [outputDirectory [viewX]]]
# Generates four views of a synthetic specimen, runs tarvane on them and writes
# <outputDirectory>/fusion.png: orthogonal maximum-intensity projections of view 0 warped into
# the reference frame, the fused result and the ground truth, side by side.
set -euo pipefail

build=${1:-build}
out=${2:-demo}
size=${3:-}

"$build/apps/tarvane_demo_data" "$out" $size
params="$out/parameters.xml"

# verbose="1" makes tarvane save the warped views; warped view 0 is the "before" picture.
sed -i 's/<deconvolution /<deconvolution verbose="1" /' "$params"
"$build/apps/tarvane" "$params"

result=$(ls "$out"/view0.vxs_tarvane_*.vxs)
"$build/apps/tarvane_mip_png" "$out/fusion.png" "${params}_debug_img_0.vxs" "$result" "$out/groundTruth.vxs"

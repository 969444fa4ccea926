#!/usr/bin/env bash
# Fuses the built-in synthetic dataset and shows the gain:
#   scripts/demo.sh [buildDirectory [outputDirectory [viewX]]]
# Generates four views of a synthetic specimen, runs tarvane on them, writes the fused volume as
# <outputDirectory>/fused.tif (a float32 stack that Fiji opens with its voxel size) and draws
# <outputDirectory>/fusion.png: orthogonal maximum-intensity projections of view 0 warped into
# the reference frame, the fused result and the ground truth, side by side on one intensity scale.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
out=${2:-demo}
size=${3:-}

"$build/apps/tarvane_demo_data" "$out" $size
cd "$out"

# verbose="1" makes tarvane save the warped views; warped view 0 is the "before" picture.
sed -i -e 's/<deconvolution /<deconvolution verbose="1" /' \
       -e 's#</document>#  <output file="fused.tif"/>\n</document>#' parameters.xml
"$build/apps/tarvane" parameters.xml

"$build/apps/tarvane_mip_png" fusion.png --label "view 0, warped" parameters.xml_debug_img_0.vxs \
  --label fused fused.tif --label "ground truth" groundTruth.vxs

#!/usr/bin/env bash
# Reading a TIFF of many small pages (8000 planes of 64 x 64 uint16, as tifffile writes a z stack):
# this system's reader against tifffile's, whole processes timed side by side by farm-bench. The
# ratio (this reader / tifffile) is the figure to quote.
#   bench/volume_file/many_pages.sh [build folder, default: build]
set -euo pipefail
build=${1:-build}
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
/usr/bin/python3 -c "
import numpy, tifffile, sys
planes = numpy.arange(8000 * 64 * 64, dtype=numpy.uint32).reshape(8000, 64, 64) % 65521
tifffile.imwrite(sys.argv[1], planes.astype(numpy.uint16))
" "$folder/many.tif"
farm-bench -n 5 --timeout 600 \
  --vs "/usr/bin/python3 -c 'import sys, tifffile; tifffile.imread(sys.argv[1])' $folder/many.tif" \
  -- "$build/bench/volume_file/bench_volume_file" --read "$folder/many.tif"

#!/usr/bin/env bash
# A dataset series fused in one tarvane run against the same (time point, channel) pairs fused by
# separate runs, side by side (farm-bench, A/B pair by pair), and one pair's share of the series
# against a single-volume run.
#
# Usage: bench/series/series.sh [build [viewX [timepoints [numIter [runs]]]]]
#        (defaults: build 128 10 10 1; the demo project's 2 channels)
set -euo pipefail
build=$(realpath "${1:-build}")
viewX=${2:-128}
timepoints=${3:-10}
numIter=${4:-10}
runs=${5:-1}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvane_series_XXXXXX")
trap 'rm -rf "$work"' EXIT

"$build/apps/tarvane_demo_data" "$work" "$viewX" --bigstitcher > /dev/null
export NUM_ITER=$numIter
# The demo's 2 time points stretched to $timepoints: time point t shows the files of t mod 2.
/usr/bin/python3 - "$work" "$timepoints" <<'PY'
import os, re, sys
work, count = sys.argv[1], int(sys.argv[2])
os.chdir(work)
for t in range(2, count):
    for name in os.listdir("."):
        m = re.match(r"spim_TL%d_(.*)" % (t % 2), name)
        if m:
            os.symlink(name, "spim_TL%d_%s" % (t, m.group(1)))
xml = open("dataset.xml").read()
xml = xml.replace("<integerpattern>0-1</integerpattern>", "<integerpattern>0-%d</integerpattern>" % (count - 1))
registrations = re.findall(r'    <ViewRegistration timepoint="0".*?</ViewRegistration>\n', xml, re.S)
extra = "".join(r.replace('timepoint="0"', 'timepoint="%d"' % t) for t in range(2, count) for r in registrations)
xml = xml.replace("  </ViewRegistrations>", extra + "  </ViewRegistrations>")
psfs = re.findall(r'    <PointSpreadFunction timepoint="0".*?\n', xml)
extra = "".join(p.replace('timepoint="0"', 'timepoint="%d"' % t) for t in range(2, count) for p in psfs)
xml = xml.replace("  </PointSpreadFunctions>", extra + "  </PointSpreadFunctions>")
open("dataset.xml", "w").write(xml)
fusion = open("fusion.xml").read().replace('numIter="40"', 'numIter="%s"' % os.environ.get("NUM_ITER", "10"))
open("fusion.xml", "w").write(fusion)
lines = []
for t in range(count):
    for c in range(2):
        single = fusion.replace('timepoints="all" channels="all"', 'timepoints="%d" channels="%d"' % (t, c))
        open("single_t%d_c%d.xml" % (t, c), "w").write(single)
        lines.append("$TARVANE single_t%d_c%d.xml > /dev/null" % (t, c))
open("separate.sh", "w").write("set -e\nrm -f fused_*\n" + "\n".join(lines) + "\n")
PY
pairs=$((timepoints * 2))
cd "$work"
export TARVANE="$build/apps/tarvane"
echo "Series of $timepoints time points x 2 channels ($pairs pairs) of the ${viewX} demo, numIter $numIter, $runs run(s)"
echo "A: one tarvane run over the series; B: $pairs separate runs"
farm-bench -n "$runs" --warmup 0 --timeout 3600 --vs "sh separate.sh" \
    -- sh -c "rm -f fused_*; $TARVANE fusion.xml > /dev/null"
echo "A: one tarvane run over the series; B: one single (time point, channel) run (A/B over $pairs is a pair's share)"
farm-bench -n "$runs" --warmup 0 --timeout 3600 --vs "sh -c '$TARVANE single_t0_c0.xml > /dev/null'" \
    -- sh -c "rm -f fused_*; $TARVANE fusion.xml > /dev/null"

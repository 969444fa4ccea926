"""Wall time of the first tarvane.deconvolve call of a Python process with an empty FFT plan cache,
beside the same call with estimated plans and with a cache that holds the measured plans. Each row
starts fresh Python processes, interleaved, so that load changes touch all alike.

    <venv>/bin/python bench/python/first_deconvolve.py [buildDirectory [viewX [repetitions [numIter]]]]

The venv is one where the package is installed (scripts/test-python.sh leaves one in
<buildDirectory>/python-package/venv). One view of the demo data and its PSF are deconvolved.
"""

import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

CALL = """
import sys, time, tarvane
view, psf = tarvane.read(sys.argv[1]), tarvane.read(sys.argv[2])
start = time.perf_counter()
tarvane.deconvolve([view], [psf], num_iter=int(sys.argv[3]), progress=False)
print(time.perf_counter() - start)
"""

# name: environment changes; "cache" is the plan cache folder, a new empty one unless given
CASES = {
    "first call, empty cache": {},
    "measured plans in the cache": {"cache": "warm"},
    "estimated plans": {"TARVANE_FFT_PLANNING": "estimate"},
}


def first_call(folder: Path, changes: dict, num_iter: int) -> float:
    environment = dict(os.environ)
    environment.pop("TARVANE_FFT_PLANNING", None)
    changes = dict(changes)
    cache = changes.pop("cache", None)
    environment["XDG_CACHE_HOME"] = str(folder / cache) if cache else tempfile.mkdtemp(dir=folder)
    environment.update(changes)
    out = subprocess.run(
        [sys.executable, "-c", CALL, str(folder / "view0.vxs"), str(folder / "psf0.vxs"), str(num_iter)],
        env=environment, check=True, capture_output=True, text=True,
    ).stdout
    return float(out.split()[-1])


def main(build: Path, view_x: int, repetitions: int, num_iter: int) -> None:
    with tempfile.TemporaryDirectory(prefix="tarvane_first_call.") as folder:
        folder = Path(folder)
        subprocess.run([build / "apps" / "tarvane_demo_data", folder, str(view_x)], check=True, capture_output=True)
        # The warm cache: a first call with time to measure.
        first_call(folder, {"cache": "warm", "TARVANE_FFT_MEASURING_SECONDS": "600"}, num_iter)
        times = {name: [] for name in CASES}
        for rep in range(repetitions):
            row = {name: first_call(folder, changes, num_iter) for name, changes in CASES.items()}
            for name, seconds in row.items():
                times[name].append(seconds)
            print(f"rep {rep + 1}: " + ", ".join(f"{name} {seconds:.2f} s" for name, seconds in row.items()), flush=True)
    estimated = statistics.median(times["estimated plans"])
    print(f"one view {view_x} x {view_x} x {view_x // 2}, {num_iter} iterations, median of {repetitions}")
    for name, values in times.items():
        median = statistics.median(values)
        print(f"{name:32s}: {median:8.2f} s  ({median / estimated:.2f} x estimated plans)")


if __name__ == "__main__":
    arguments = sys.argv[1:]
    main(
        Path(arguments[0] if arguments else "build").resolve(),
        int(arguments[1]) if len(arguments) > 1 else 128,
        int(arguments[2]) if len(arguments) > 2 else 3,
        int(arguments[3]) if len(arguments) > 3 else 40,
    )

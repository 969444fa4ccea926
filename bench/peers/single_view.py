#!/usr/bin/env python3
"""Single-view Lucy-Richardson against CPU peers on the same data.

    bench/peers/single_view.py [buildDirectory [outputDirectory [viewX [repetitions]]]]

Deconvolves the demo dataset's view 0, warped into a viewX^3 output frame (viewX default 256),
with its PSF for 40 iterations three ways (single_view_case.py): tarvane, RedLionfish's CPU path
and scikit-image. Per repetition the three run one after the other, and the peers' times are
divided by tarvane's of that repetition. Prints for each program the seconds (tarvane: its
deconvolution stage, plans and PSF spectra included; the peers: the call), seconds per iteration
and voxel, the ratio to tarvane (minimum and median over the repetitions) and the relative L2
distance of the result to the ground truth, as it is and after the integer shift of at most one
voxel per axis that brings it closest (the programs centre PSFs differently).

Then where tarvane's time goes: its iteration on the same block extents, timed apart
(bench/deconvolution's SingleViewIteration, with tarvane's plans: the four transforms of an
iteration and its element-wise passes, each the fastest of five), splits the stage into the FFTs,
the element-wise passes and the rest (plans, PSF spectra, setup, and what the machine's other work
took from the iterations: the stage less the two).

The peers are installed from PyPI into <buildDirectory>/peers-venv on the first run; this is not
part of CI. The multi-view peer is not run here."""

import itertools
import json
import os
import pathlib
import statistics
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "common"))
import tarvane_runs as runs  # noqa: E402

build, out, view_x, repetitions = runs.peer_benchmark_arguments("peers")

import numpy as np  # noqa: E402
from single_view_case import SingleViewCase  # noqa: E402

num_iter = 40

case = SingleViewCase(build, out, view_x, num_iter)
voxels = case.view.size


def shifted_l2(result):
    return min(runs.relative_l2(np.roll(result, shift, axis=(0, 1, 2)), case.truth)
               for shift in itertools.product((-1, 0, 1), repeat=3))


programs = case.programs()
seconds = {name: [] for name in programs}
errors = {}
print(f"single view, {num_iter} iterations, {case.view.shape[2]} x {case.view.shape[1]} x {case.view.shape[0]} "
      f"voxels, {repetitions} repetitions", flush=True)
for repetition in range(repetitions):
    for name, run in programs.items():
        s, result = run()
        seconds[name].append(s)
        errors[name] = (runs.relative_l2(result, case.truth), shifted_l2(result))
        print(f"  repetition {repetition + 1}: {name} {s:.2f} s", flush=True)

print(f"{'program':16s} {'s min':>8s} {'s median':>9s} {'s/(iter*voxel)':>15s} {'/ tarvane min':>14s} "
      f"{'median':>7s} {'rel. L2':>8s} {'shifted':>8s}")
for name in programs:
    ratios = [s / t for s, t in zip(seconds[name], seconds["tarvane"])]
    print(f"{name:16s} {min(seconds[name]):8.2f} {statistics.median(seconds[name]):9.2f} "
          f"{min(seconds[name]) / (num_iter * voxels):15.3e} {min(ratios):14.2f} {statistics.median(ratios):7.2f} "
          f"{errors[name][0]:8.4f} {errors[name][1]:8.4f}")

# The iteration timed apart, on the block extents tarvane used (x, y, z).
z, y, x = case.view.shape
timings = out / "single_view_iteration.json"
subprocess.run([str(build / "bench" / "deconvolution" / "deconvolution_bench"), f"--benchmark_out={timings}",
                "--benchmark_out_format=json", f"--benchmark_filter=SingleViewIteration/{x}/{y}/{z}/"],
               check=True, capture_output=True,
               env={**{k: v for k, v in os.environ.items() if k != "TARVANE_FFT_PLANNING"},
                    "XDG_CACHE_HOME": str(case.warm_cache)})
timed_apart = json.loads(timings.read_text())["benchmarks"]
if not timed_apart:
    sys.exit(f"deconvolution_bench times no single-view iteration of {x} x {y} x {z}: no split of tarvane's time")
iteration = timed_apart[0]
stage = min(seconds["tarvane"])
ffts = num_iter * iteration["ffts_ms"] / 1e3
elementwise = num_iter * iteration["elementwise_ms"] / 1e3
rest = stage - ffts - elementwise
print(f"tarvane's fastest stage, {stage:.2f} s: FFTs {ffts:.2f} s ({100 * ffts / stage:.0f} %), element-wise "
      f"passes {elementwise:.2f} s ({100 * elementwise / stage:.0f} %), the rest (plans, PSF spectra, setup, "
      f"time lost to other work) "
      f"{rest:.2f} s ({100 * rest / stage:.0f} %)")

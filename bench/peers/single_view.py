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

Then the same quality: for each peer, the fewest tarvane iterations (matched and
wiener-butterworth back projector) whose shifted distance is at most the peer's after its 40,
and the peer's time over tarvane's for that run, the runs interleaved with the peers' in every
repetition (minimum and median of the per-repetition ratios).

Last, where tarvane's time goes: its iteration on the same block extents, timed apart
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

print("\nThe same quality as each peer's 40 iterations (shifted relative L2), ratios per repetition:")
same_quality = {}
for name in ("RedLionfish CPU", "scikit-image"):
    target = errors[name][1]
    found = []
    for back_projector in ("matched", "wiener-butterworth"):
        hit = runs.fewest_iterations(lambda n: case.tarvane_with(n, back_projector),
                                     lambda run: shifted_l2(run[1]) <= target, (1, 2, 3, 5, 8, 12, 20, 30, 40))
        if hit:
            found.append((hit[1][0], hit[0], back_projector))
    if not found:
        print(f"  {name}: no tarvane run up to 40 iterations reaches {target:.4f}")
        continue
    _, iterations, back_projector = min(found)
    same_quality[name] = (iterations, back_projector, target)
same_ratios = {name: [] for name in same_quality}
for repetition in range(repetitions):
    for name, (iterations, back_projector, _) in same_quality.items():
        peer_seconds, _ = programs[name]()
        tarvane_seconds, _ = case.tarvane_with(iterations, back_projector)
        same_ratios[name].append(peer_seconds / tarvane_seconds)
        print(f"  repetition {repetition + 1}: {name} {peer_seconds:.2f} s, tarvane {iterations} {back_projector} "
              f"{tarvane_seconds:.2f} s", flush=True)
for name, (iterations, back_projector, target) in same_quality.items():
    print(f"{name}: tarvane reaches its {target:.4f} with {iterations} iterations ({back_projector}); time ratio "
          f"min {min(same_ratios[name]):.1f}, median {statistics.median(same_ratios[name]):.1f}")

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

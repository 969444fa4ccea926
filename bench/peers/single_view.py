#!/usr/bin/env python3
"""Single-view Lucy-Richardson against CPU peers on the same data, at equal iterations and at equal
quality.

    bench/peers/single_view.py [buildDirectory [outputDirectory [viewX [repetitions]]]]

Generates the demo dataset (viewX default 256: a viewX^3 output frame), lets tarvane write view 0
warped into the output frame (verbose="1", float vxs), and deconvolves that one view with its PSF
for 40 iterations, without total variation, three ways: tarvane on a one-view parameter file
(identity matrix, background 100 removed by the program), RedLionfish's CPU path and
scikit-image's richardson_lucy, both given the same warped view less the background (clamped at
0) and the PSF normalised to unit sum. Per repetition the three run one after the other, and the
peers' times are divided by tarvane's of that repetition. Prints for each program the seconds
(tarvane: its deconvolution stage, plans and PSF spectra included; the peers: the call), seconds
per iteration and voxel, the ratio to tarvane (minimum and median over the repetitions) and the
relative L2 distance of the result to the ground truth, as it is and after the integer shift of
at most one voxel per axis that brings it closest (the programs centre PSFs differently).

Then the same quality: for each peer, the fewest tarvane iterations (matched and
wiener-butterworth back projector) whose shifted distance is at most the peer's after its 40,
and the peer's time over tarvane's for that run, the runs interleaved with the peers' in every
repetition (minimum and median of the per-repetition ratios).

The peers are installed from PyPI into <buildDirectory>/peers-venv on the first run; this is not
part of CI. The multi-view peer is not run here."""

import itertools
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "common"))
import tarvane_runs as runs  # noqa: E402

build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
runs.ensure_venv(build, "peers-venv", ["numpy", "RedLionfish", "scikit-image"])

import numpy as np  # noqa: E402
import RedLionfishDeconv  # noqa: E402
from skimage.restoration import richardson_lucy  # noqa: E402

out = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "peers").resolve()
view_x = int(sys.argv[3]) if len(sys.argv) > 3 else 256
repetitions = int(sys.argv[4]) if len(sys.argv) > 4 else 3
num_iter = 40
background = 100.0

out.mkdir(parents=True, exist_ok=True)
parameters = runs.make_demo(build, out, view_x)
truth = runs.read_vxs(build, out / "groundTruth.vxs")
warped_file = runs.warped_views(build, parameters, 1)[0]
psf_file = out / "psf0.vxs"
single = out / "single_view.xml"
single.write_text(
    f'<?xml version="1.0"?>\n<document>\n  <view imgFilename="{warped_file}" psfFilename="{psf_file}" '
    'A="1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"/>\n'
    f'  <deconvolution numIter="{num_iter}" lambdaTV="0" imBackground="{background:g}" saveAsUINT16="0" '
    'prefix="single"/>\n</document>\n')
tarvane_result = runs.result_path(warped_file, "single", num_iter, 0.0, ".raw")

view = np.maximum(runs.read_vxs(build, warped_file) - background, 0.0).astype(np.float32)
psf = runs.read_vxs(build, psf_file)
psf = (psf / psf.sum()).astype(np.float32)
voxels = view.size


def tarvane():
    _, seconds, _ = runs.run_tarvane(build, single)
    return seconds, runs.read_raw_result(tarvane_result)


def tarvane_at(iterations, back_projector):
    """Seconds and result of tarvane's run of the one view with this many iterations."""
    prefix = f"single_{back_projector}"
    settings = dict(numIter=iterations, backProjector=back_projector, prefix=prefix)
    _, seconds, _ = runs.run_tarvane(build, runs.with_settings(single, settings, f"single_{back_projector}.xml"))
    return seconds, runs.read_raw_result(runs.result_path(warped_file, prefix, iterations, 0.0, ".raw"))


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, np.asarray(result, dtype=np.float32)


def shifted_l2(result):
    return min(runs.relative_l2(np.roll(result, shift, axis=(0, 1, 2)), truth)
               for shift in itertools.product((-1, 0, 1), repeat=3))


programs = {
    "tarvane": tarvane,
    "RedLionfish CPU": lambda: timed(lambda: RedLionfishDeconv.doRLDeconvolutionFromNpArrays(
        view, psf, niter=num_iter, method="cpu", resAsUint8=False)),
    "scikit-image": lambda: timed(lambda: richardson_lucy(view, psf, num_iter=num_iter, clip=False)),
}
seconds = {name: [] for name in programs}
errors = {}
print(f"single view, {num_iter} iterations, {view.shape[2]} x {view.shape[1]} x {view.shape[0]} voxels, "
      f"{repetitions} repetitions", flush=True)
for repetition in range(repetitions):
    for name, run in programs.items():
        s, result = run()
        seconds[name].append(s)
        errors[name] = (runs.relative_l2(result, truth), shifted_l2(result))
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
        hit = runs.fewest_iterations(lambda n: tarvane_at(n, back_projector), lambda run: shifted_l2(run[1]) <= target,
                                     (1, 2, 3, 5, 8, 12, 20, 30, 40))
        if hit:
            found.append((hit[1][0], hit[0], back_projector))
    if not found:
        print(f"  {name}: no tarvane run up to 40 iterations reaches {target:.4f}")
        continue
    _, iterations, back_projector = min(found)
    same_quality[name] = (iterations, back_projector, target)
ratios = {name: [] for name in same_quality}
for repetition in range(repetitions):
    for name, (iterations, back_projector, _) in same_quality.items():
        peer_seconds, _ = programs[name]()
        tarvane_seconds, _ = tarvane_at(iterations, back_projector)
        ratios[name].append(peer_seconds / tarvane_seconds)
        print(f"  repetition {repetition + 1}: {name} {peer_seconds:.2f} s, tarvane {iterations} {back_projector} "
              f"{tarvane_seconds:.2f} s", flush=True)
for name, (iterations, back_projector, target) in same_quality.items():
    print(f"{name}: tarvane reaches its {target:.4f} with {iterations} iterations ({back_projector}); time ratio "
          f"min {min(ratios[name]):.1f}, median {statistics.median(ratios[name]):.1f}")

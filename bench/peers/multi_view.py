#!/usr/bin/env python3
"""Multi-view deconvolution against multiview-stitcher's joint deconvolution on the same data: the
time each needs to reach the peer's own 10-iteration quality.

    bench/peers/multi_view.py [buildDirectory [outputDirectory [viewX [repetitions [psfTypes]]]]]
        (defaults 64, 2 and "EFFICIENT_BAYESIAN,OPTIMIZATION_II,INDEPENDENT")

Generates the demo dataset (four views, a viewX^3 output frame), lets tarvane write the views
warped into the output frame, and gives the peer those views less the background of 100 (clamped
at 0), equal blending weights and the PSFs tarvane uses (the demo's PSFs are sampled like the
output frame). The peer runs 10 iterations with each of its back-projection kernels (psfTypes);
the fastest is its configuration here, and its PSNR against the ground truth the target. For
every tarvane path (update x back projector) the fewest iterations reaching that PSNR are found,
and the path whose run is fastest is timed against the peer, the two interleaved in every
repetition. Prints the seconds (tarvane: its deconvolution stage, FFT plans and spectra included;
the peer: the call), the process CPU seconds of the peer's call, the ratios (minimum and median)
and the machine's load average. On a loaded machine the peer's single thread waits for a core
most of the time: its CPU seconds are then the fairer figure of its time.

The peer's call runs its convolutions on one core; the figure "per core" divides its time by the
eight cores tarvane uses, the most any split of its work could gain.

The peer is installed from PyPI into <buildDirectory>/peers-venv on the first run; this is not
part of CI."""

import os
import pathlib
import resource
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "common"))
import tarvane_runs as runs  # noqa: E402

build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
runs.ensure_venv(build, "peers-venv", ["numpy", "multiview-stitcher"])

import numpy as np  # noqa: E402
from multiview_stitcher.fusion import multi_view_deconvolution  # noqa: E402

out = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "peers_multi_view").resolve()
view_x = int(sys.argv[3]) if len(sys.argv) > 3 else 64
repetitions = int(sys.argv[4]) if len(sys.argv) > 4 else 2
psf_types = (sys.argv[5] if len(sys.argv) > 5 else "EFFICIENT_BAYESIAN,OPTIMIZATION_II,INDEPENDENT").split(",")
num_views = 4
peer_iterations = 10
background = 100.0

out.mkdir(parents=True, exist_ok=True)
parameters = runs.make_demo(build, out, view_x)
truth = runs.read_vxs(build, out / "groundTruth.vxs")
views = np.stack([np.maximum(runs.read_vxs(build, path) - background, 0.0)
                  for path in runs.warped_views(build, parameters, num_views)]).astype(np.float32)
psfs = [runs.read_vxs(build, out / f"psf{i}.vxs") for i in range(num_views)]
blending = np.full(views.shape, 1.0 / num_views, np.float32)


def peer(psf_type):
    """Seconds, CPU seconds and PSNR of the peer's 10 iterations."""
    cpu = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    result = multi_view_deconvolution(views, blending, psfs=psfs, psf_type=psf_type, n_iterations=peer_iterations)
    seconds = time.perf_counter() - start
    used = resource.getrusage(resource.RUSAGE_SELF)
    cpu_seconds = (used.ru_utime - cpu.ru_utime) + (used.ru_stime - cpu.ru_stime)
    return seconds, cpu_seconds, runs.psnr(np.asarray(result, dtype=np.float32), truth)


def tarvane(update, back_projector, iterations):
    """Seconds of the deconvolution stage and PSNR of one tarvane run."""
    prefix = f"{update}_{back_projector}"
    settings = dict(numIter=iterations, update=update, backProjector=back_projector, saveAsUINT16=0, prefix=prefix)
    _, seconds, _ = runs.run_tarvane(build, runs.with_settings(parameters, settings, f"{prefix}.xml"))
    result = runs.read_raw_result(runs.result_path(out / "view0.vxs", prefix, iterations, 0.0001, ".raw"))
    return seconds, runs.psnr(result, truth)


print(f"demo {view_x}^3, four views; load average {os.getloadavg()[0]:.1f}", flush=True)
tried = {psf_type: peer(psf_type) for psf_type in psf_types}
for psf_type, (seconds, cpu_seconds, quality) in tried.items():
    print(f"  peer {psf_type}: {seconds:.1f} s ({cpu_seconds:.1f} s CPU), PSNR {quality:.2f} dB", flush=True)
fastest = min(tried, key=lambda t: tried[t][0])
target = tried[fastest][2]

found = []
for update in ("standard", "sequential"):
    for back_projector in ("matched", "wiener-butterworth"):
        hit = runs.fewest_iterations(lambda n: tarvane(update, back_projector, n), lambda run: run[1] >= target,
                                     (1, 2, 3, 4, 5, 6, 8, 10, 12, 15, 20, 30, 40))
        if hit:
            iterations, (seconds, quality) = hit
            found.append((seconds, update, back_projector, iterations))
            print(f"  tarvane {update}/{back_projector}: {iterations} iterations reach {quality:.2f} dB in {seconds:.2f} s",
                  flush=True)
if not found:
    sys.exit(f"no tarvane path reaches the peer's {target:.2f} dB within 40 iterations")
_, update, back_projector, iterations = min(found)

times = {"peer": [], "peer CPU": [], "tarvane": []}
for repetition in range(repetitions):
    seconds, cpu_seconds, _ = peer(fastest)
    times["peer"].append(seconds)
    times["peer CPU"].append(cpu_seconds)
    times["tarvane"].append(tarvane(update, back_projector, iterations)[0])
    print(f"  repetition {repetition + 1}: peer {seconds:.1f} s, tarvane {times['tarvane'][-1]:.2f} s; load "
          f"{os.getloadavg()[0]:.1f}", flush=True)
ratios = [p / t for p, t in zip(times["peer"], times["tarvane"])]
cpu_ratios = [p / t for p, t in zip(times["peer CPU"], times["tarvane"])]
print(f"peer {fastest}, {peer_iterations} iterations: {target:.2f} dB; tarvane {update}/{back_projector}, "
      f"{iterations} iterations")
for name, values in times.items():
    print(f"  {name:9s} min {min(values):8.2f} s, median {statistics.median(values):8.2f} s")
print(f"time ratio peer / tarvane: min {min(ratios):.0f}, median {statistics.median(ratios):.0f}; per core "
      f"(peer / 8): min {min(ratios) / 8:.0f}, median {statistics.median(ratios) / 8:.0f}")
print(f"the peer's CPU seconds (its time on an idle core) / tarvane: min {min(cpu_ratios):.0f}, median "
      f"{statistics.median(cpu_ratios):.0f}; per core: min {min(cpu_ratios) / 8:.1f}, median "
      f"{statistics.median(cpu_ratios) / 8:.1f}")

#!/usr/bin/env python3
"""Convergence of the two deconvolution updates on the demo dataset.

    bench/deconvolution/convergence.py [buildDirectory [outputDirectory [viewX]]]

Generates the demo dataset (viewX default 128: a 128^3 output frame, four views), runs tarvane
with update="standard" and update="sequential" for a range of iteration counts, and compares
every result with the ground truth: relative L2 error ||J - G|| / ||G|| and PSNR (peak: the
ground truth's maximum). Times are the deconvolution stage that tarvane reports (the fastest of
three runs, which suffers least from other work on the machine) and the iterations' share of it:
the stage less the stage with 0 iterations (plans, PSF spectra, block preparation). Writes <outputDirectory>/convergence.csv and convergence.png (error and PSNR against
iterations and against time), prints how many sweeps the sequential update needs for the error
of 40 standard iterations and in what share of their time, and checks the block seams: both
updates run again as z slabs (tarvane_slabs, blockZsize viewX / 2): the per-plane difference to
the whole-volume result at the slab seams and elsewhere, and the error to the ground truth at the
seam planes of both.

Installs numpy and matplotlib from PyPI into <buildDirectory>/bench-venv on its first run."""

import pathlib
import re
import statistics
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "common"))
import tarvane_runs as runs  # noqa: E402

build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
runs.ensure_venv(build, "bench-venv", ["numpy", "matplotlib"])

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

out = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "convergence").resolve()
view_x = int(sys.argv[3]) if len(sys.argv) > 3 else 128
repetitions = 3
lambda_tv = 0.0001
iterations = {
    "standard": [0, 1, 2, 3, 5, 7, 10, 15, 20, 25, 30, 40],
    "sequential": [0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 15, 20, 30, 40],
}

out.mkdir(parents=True, exist_ok=True)
parameters = runs.make_demo(build, out, view_x)
truth = runs.read_vxs(build, out / "groundTruth.vxs")
view0 = re.search(r'imgFilename="([^"]*)"', parameters.read_text()).group(1)


def fuse(update, num_iter, program="tarvane", float_result=True, **settings):
    """Result, stage seconds and output of one run; tarvane_slabs always writes 16 bits."""
    float_result = float_result and program == "tarvane"
    prefix = f"{update}{'_slabs' if program != 'tarvane' else ''}"
    settings.update(numIter=num_iter, update=update, lambdaTV=lambda_tv, prefix=prefix,
                    saveAsUINT16=0 if float_result else 1)
    file = runs.with_settings(parameters, settings, f"parameters_{prefix}.xml")
    text, seconds, _ = runs.run_tarvane(build, file, program)
    name = runs.result_path(view0, prefix, num_iter, lambda_tv, ".raw" if float_result else ".vxs")
    result = runs.read_raw_result(name) if float_result else runs.read_vxs(build, name)
    return result, seconds, text


rows = []  # update, iterations, stage seconds, iteration seconds, relative L2, PSNR
for update, counts in iterations.items():
    for n in counts:
        times = []
        for _ in range(repetitions):
            result, seconds, _ = fuse(update, n)
            times.append(seconds)
        setup = min(times) if n == 0 else next(r[2] for r in rows if r[0] == update and r[1] == 0)
        rows.append((update, n, min(times), max(min(times) - setup, 0.0), runs.relative_l2(result, truth),
                     runs.psnr(result, truth)))
        print(f"{update:10s} {n:3d} iterations {rows[-1][2]:7.3f} s (iterations {rows[-1][3]:7.3f} s)  "
              f"relative L2 {rows[-1][4]:.4f}  PSNR {rows[-1][5]:.2f} dB", flush=True)

with open(out / "convergence.csv", "w") as csv:
    csv.write("update,iterations,stage_seconds,iteration_seconds,relative_l2,psnr_db\n")
    for r in rows:
        csv.write(f"{r[0]},{r[1]},{r[2]:.4f},{r[3]:.4f},{r[4]:.6f},{r[5]:.4f}\n")

figure, axes = plt.subplots(2, 2, figsize=(10, 7), constrained_layout=True)
for update in iterations:
    mine = [r for r in rows if r[0] == update]
    for column, x in enumerate(([r[1] for r in mine], [r[3] for r in mine])):
        axes[0][column].plot(x, [r[4] for r in mine], "o-", label=update)
        axes[1][column].plot(x, [r[5] for r in mine], "o-", label=update)
for column, label in enumerate(("iterations (sweeps for sequential)", "iterations' time [s]")):
    axes[1][column].set_xlabel(label)
for row, label in enumerate(("relative L2 error", "PSNR [dB]")):
    for column in range(2):
        axes[row][column].set_ylabel(label)
        axes[row][column].grid(True, alpha=0.3)
        axes[row][column].legend()
figure.suptitle(f"Demo dataset, {view_x}^3 output frame, four views, lambdaTV {lambda_tv}")
figure.savefig(out / "convergence.png", dpi=90)

reference = next(r for r in rows if r[0] == "standard" and r[1] == 40)
reached = [r for r in rows if r[0] == "sequential" and r[4] <= reference[4]]
if reached:
    # The two runs that matter, timed again alternately (with their setups) so that both see the
    # same load; the fastest of each.
    first = min(reached, key=lambda r: r[1])
    pair = (("standard", 40), ("standard", 0), ("sequential", first[1]), ("sequential", 0))
    times = {run: [] for run in pair}
    for _ in range(2 * repetitions):
        for run in pair:
            times[run].append(fuse(*run)[1])
    fastest = {run: min(t) for run, t in times.items()}
    standard = fastest[pair[0]] - fastest[pair[1]]
    sequential = fastest[pair[2]] - fastest[pair[3]]
    print(f"sequential reaches the error of 40 standard iterations ({reference[4]:.4f}) in {first[1]} sweeps "
          f"({first[4]:.4f}); timed alternately: iterations {sequential:.3f} s against {standard:.3f} s = "
          f"{sequential / standard:.2f} of the time; whole stage {fastest[pair[2]]:.3f} s against "
          f"{fastest[pair[0]]:.3f} s = {fastest[pair[2]] / fastest[pair[0]]:.2f}")
else:
    print(f"sequential does not reach the error of 40 standard iterations ({reference[4]:.4f})")

# Seams: the same fusion in z slabs against the whole volume, plane by plane (both 16-bit), in
# units of the ground truth's mean plane norm: the slab result's difference to the whole-volume
# result, and both results' errors at the seam planes.
plane_norm = float(np.mean([np.linalg.norm(plane) for plane in truth]))
matched = {"standard": 40, "sequential": first[1] if reached else 40}
for update, n in matched.items():
    whole, _, _ = fuse(update, n, float_result=False)
    slabs, _, text = fuse(update, n, "tarvane_slabs", blockZsize=view_x // 2)
    seams = [int(z) for z in re.findall(r"starting useful plane = (\d+)", text) if int(z) > 0]
    at_seams = [z for s in seams for z in (s - 1, s)]
    elsewhere = [z for z in range(truth.shape[0]) if z not in at_seams]

    def per_plane(a, b):
        return np.array([np.linalg.norm(a[z] - b[z]) / plane_norm for z in range(truth.shape[0])])

    difference, slab_error, whole_error = per_plane(slabs, whole), per_plane(slabs, truth), per_plane(whole, truth)
    print(f"{update:10s} {n:3d} iterations, slabs of {view_x // 2} planes (seams at {seams}): slabs - whole volume "
          f"at most {difference[at_seams].max():.3f} at the seams, {difference[elsewhere].max():.3f} elsewhere (plane "
          f"{elsewhere[int(np.argmax(difference[elsewhere]))]}); "
          f"error at the seam planes: slabs {slab_error[at_seams].mean():.3f}, whole volume "
          f"{whole_error[at_seams].mean():.3f}; relative L2 of the slab result {runs.relative_l2(slabs, truth):.4f}")

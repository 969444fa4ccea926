#!/usr/bin/env python3
"""Convergence of every deconvolution path (update x back projector) on three phantoms.

    bench/deconvolution/convergence.py [buildDirectory [outputDirectory [viewX [phantoms [counts [lambdaTVs
                                       [repetitions]]]]]]]

Phantoms (viewX default 96; phantoms default "demo,filaments,low-count"):
  demo       the demo dataset (four views turned about y, beads and hollow shells, warped by tarvane);
  filaments  random filaments and small beads, four views already in the output frame, each blurred
             with the demo's PSF of that view, Poisson noise at a peak of about 1000 photons;
  low-count  the same specimen at a peak of about 15 photons.
Every path runs with lambdaTV 0 and 0.0001 (lambdaTVs), at the iteration counts of a grid from 0 to
80 (counts: a shorter comma-separated grid, for large frames) up to twice its default count, and at
its default count and twice that. For every
result: relative L2 error and PSNR against the ground truth (peak: its maximum), the transforms of
the iterations (standard 1 + 3 * views per iteration, sequential 4 * views per sweep) and the
deconvolution stage's wall time. Writes <outputDirectory>/convergence.csv and convergence.png
(PSNR against iterations and against time, one row of plots per phantom and TV setting) and prints:
  - per phantom and TV setting, what every path needs to reach the PSNR of 40 standard matched
    iterations (iterations, transforms, stage time and the time ratio, timed again side by side,
    fastest of repetitions, default 2; 0: the times of the runs above),
    its PSNR at its default count and the drop from there to twice that count;
  - which paths meet the bar for a default (on every row at least standard-40's PSNR less 0.1 dB at
    the default count, and at most 0.5 dB lost from the default to twice it);
  - the seam table: every path at its default count as z slabs (tarvane_slabs, blockZsize viewX / 2)
    against the whole volume, the largest difference at the seam planes relative to the maximum.

Installs numpy and matplotlib from PyPI into <buildDirectory>/bench-venv on its first run."""

import pathlib
import re
import subprocess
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
view_x = int(sys.argv[3]) if len(sys.argv) > 3 else 96
chosen_phantoms = (sys.argv[4] if len(sys.argv) > 4 else "demo,filaments,low-count").split(",")
grid = [int(n) for n in sys.argv[5].split(",")] if len(sys.argv) > 5 else [0, 1, 2, 3, 5, 8, 10, 12, 15, 20, 25, 30,
                                                                            40, 60, 80]
tv_settings = tuple(float(t) for t in sys.argv[6].split(",")) if len(sys.argv) > 6 else (0.0, 0.0001)
repetitions = int(sys.argv[7]) if len(sys.argv) > 7 else 2
num_views = 4
# The paths and their default counts (defaultIterations in src/engine/deconvolutionUpdate.cpp).
paths = {("standard", "matched"): 40, ("sequential", "matched"): 12,
         ("standard", "wiener-butterworth"): 20, ("sequential", "wiener-butterworth"): 10}


def counts_of(default):
    return sorted({n for n in grid if n <= 2 * default} | {default, 2 * default})


def transforms(update, n):
    return n * (4 * num_views if update == "sequential" else 1 + 3 * num_views)


out.mkdir(parents=True, exist_ok=True)
demo_dir = out / "demo"
demo_parameters = runs.make_demo(build, demo_dir, view_x)


def filament_phantom(rng):
    """Filaments (random straight segments, 1 voxel thick, smoothed a little) and small beads."""
    n = view_x
    truth = np.zeros((n, n, n), np.float32)
    margin = n // 8
    for _ in range(n // 3):
        a, b = rng.uniform(margin, n - margin, 3), rng.uniform(margin, n - margin, 3)
        for t in np.linspace(0.0, 1.0, 4 * n):
            z, y, x = np.round(a + t * (b - a)).astype(int)
            truth[z, y, x] = 1.0
    for _ in range(n):
        z, y, x = rng.integers(margin, n - margin, 3)
        truth[z, y, x] += rng.uniform(0.5, 2.0)
    spectrum = np.fft.rfftn(truth)
    k = [np.fft.fftfreq(n)[:, None, None], np.fft.fftfreq(n)[None, :, None], np.fft.rfftfreq(n)[None, None, :]]
    smooth = np.exp(-2.0 * np.pi ** 2 * 0.6 ** 2 * (k[0] ** 2 + k[1] ** 2 + k[2] ** 2))
    return np.maximum(np.fft.irfftn(spectrum * smooth, truth.shape), 0.0).astype(np.float32)


def blurred_with(volume, psf):
    """Circular convolution with a PSF centred on its middle voxel."""
    placed = np.zeros(volume.shape, np.float64)
    kz, ky, kx = psf.shape
    placed[:kz, :ky, :kx] = psf / psf.sum()
    placed = np.roll(placed, (-(kz // 2), -(ky // 2), -(kx // 2)), axis=(0, 1, 2))
    return np.fft.irfftn(np.fft.rfftn(volume) * np.fft.rfftn(placed), volume.shape)


def make_phantom(name, photons, specimen):
    """Views in the output frame (identity matrices), background 100, Poisson noise at the given
    peak; the ground truth in the views' units."""
    directory = out / name
    directory.mkdir(exist_ok=True)
    rng = np.random.default_rng(7)
    scale = photons / float(max(blurred_with(specimen, runs.read_vxs(build, demo_dir / "psf0.vxs")).max(), 1e-12))
    truth = (specimen * scale).astype(np.float32)
    runs.write_vxs(build, directory / "groundTruth.vxs", truth)
    identity = " ".join(["1", "0", "0", "0", "0", "1", "0", "0", "0", "0", "1", "0", "0", "0", "0", "1"])
    views = []
    for i in range(num_views):
        psf = runs.read_vxs(build, demo_dir / f"psf{i}.vxs")
        expected = np.maximum(blurred_with(truth, psf), 0.0)
        counts = rng.poisson(expected) + 100
        runs.write_vxs(build, directory / f"view{i}.vxs", np.minimum(counts, 65535).astype(np.uint16))
        views.append(f'  <view imgFilename="{directory}/view{i}.vxs" psfFilename="{demo_dir}/psf{i}.vxs" '
                     f'A="{identity}"/>')
    parameters = directory / "parameters.xml"
    parameters.write_text('<?xml version="1.0"?>\n<document>\n' + "\n".join(views) +
                          '\n  <deconvolution numIter="40" lambdaTV="0.0001" imBackground="100" '
                          'saveAsUINT16="1"/>\n</document>\n')
    return parameters


phantoms = {"demo": demo_parameters}
if {"filaments", "low-count"} & set(chosen_phantoms):
    specimen = filament_phantom(np.random.default_rng(3))
    phantoms.update({"filaments": make_phantom("filaments", 1000.0, specimen),
                     "low-count": make_phantom("low-count", 15.0, specimen)})
phantoms = {name: phantoms[name] for name in chosen_phantoms}
truths = {name: runs.read_vxs(build, p.parent / "groundTruth.vxs") for name, p in phantoms.items()}


def fuse(phantom, update, back, n, lambda_tv, program="tarvane"):
    """Result, stage seconds and output of one run (tarvane_slabs always writes 16 bits)."""
    parameters = phantoms[phantom]
    view0 = re.search(r'imgFilename="([^"]*)"', parameters.read_text()).group(1)
    float_result = program == "tarvane"
    prefix = f"{update}_{back}{'_slabs' if not float_result else ''}"
    settings = dict(numIter=n, update=update, backProjector=back, lambdaTV=lambda_tv, prefix=prefix,
                    saveAsUINT16=0 if float_result else 1)
    if not float_result:
        settings["blockZsize"] = view_x // 2
    file = runs.with_settings(parameters, settings, f"parameters_{prefix}.xml")
    text, seconds, _ = runs.run_tarvane(build, file, program)
    name = runs.result_path(view0, prefix, n, lambda_tv, ".raw" if float_result else ".vxs")
    result = runs.read_raw_result(name) if float_result else runs.read_vxs(build, name)
    return result, seconds, text


rows = []  # phantom, lambdaTV, update, back projector, iterations, transforms, seconds, relative L2, PSNR
for phantom in phantoms:
    for lambda_tv in tv_settings:
        for (update, back), default in paths.items():
            for n in counts_of(default):
                result, seconds, _ = fuse(phantom, update, back, n, lambda_tv)
                truth = truths[phantom]
                rows.append((phantom, lambda_tv, update, back, n, transforms(update, n), seconds,
                             runs.relative_l2(result, truth), runs.psnr(result, truth)))
                print(f"{phantom:9s} TV {lambda_tv:<6g} {update:10s} {back:18s} {n:3d}: {seconds:7.3f} s  "
                      f"relative L2 {rows[-1][7]:.4f}  PSNR {rows[-1][8]:.2f} dB", flush=True)

with open(out / "convergence.csv", "w") as csv:
    csv.write("phantom,lambda_tv,update,back_projector,iterations,transforms,stage_seconds,relative_l2,psnr_db\n")
    for r in rows:
        csv.write(",".join(str(v) for v in r[:6]) + f",{r[6]:.4f},{r[7]:.6f},{r[8]:.4f}\n")

settings_rows = [(p, t) for p in phantoms for t in tv_settings]
figure, axes = plt.subplots(len(settings_rows), 2, figsize=(11, 3.2 * len(settings_rows)), constrained_layout=True,
                            squeeze=False)
for row, (phantom, lambda_tv) in enumerate(settings_rows):
    for (update, back) in paths:
        mine = [r for r in rows if r[:4] == (phantom, lambda_tv, update, back)]
        for column, x in enumerate(([r[4] for r in mine], [r[6] for r in mine])):
            axes[row][column].plot(x, [r[8] for r in mine], "o-", markersize=3, label=f"{update}, {back}")
    axes[row][0].set_ylabel(f"{phantom}, TV {lambda_tv:g}\nPSNR [dB]")
    for column in range(2):
        axes[row][column].grid(True, alpha=0.3)
axes[0][0].legend(fontsize=7)
axes[-1][0].set_xlabel("iterations (sweeps for sequential)")
axes[-1][1].set_xlabel("deconvolution stage [s]")
figure.suptitle(f"{view_x}^3 output frame, four views")
figure.savefig(out / "convergence.png", dpi=80)


def psnr_at(phantom, lambda_tv, update, back, n):
    return next(r[8] for r in rows if r[:5] == (phantom, lambda_tv, update, back, n))


def seconds_at(phantom, lambda_tv, update, back, n):
    return next(r[6] for r in rows if r[:5] == (phantom, lambda_tv, update, back, n))


print(f"\nTo reach the PSNR of 40 standard matched iterations (time ratios: fastest of {repetitions} side by side; "
      "0: the runs above):")
meets = {path: True for path in paths}
for phantom, lambda_tv in settings_rows:
    target = psnr_at(phantom, lambda_tv, "standard", "matched", 40)
    print(f"{phantom}, lambdaTV {lambda_tv:g}: standard-40 {target:.2f} dB")
    for (update, back), default in paths.items():
        at_default = psnr_at(phantom, lambda_tv, update, back, default)
        drop = at_default - psnr_at(phantom, lambda_tv, update, back, 2 * default)
        meets[(update, back)] &= at_default >= target - 0.1 and drop <= 0.5
        reached = [r for r in rows if r[:4] == (phantom, lambda_tv, update, back) and r[8] >= target]
        line = f"  {update:10s} {back:18s} default {default:2d}: {at_default:.2f} dB, to 2x {-drop:+.2f} dB; "
        if not reached:
            print(line + "never reaches it")
            continue
        first = min(reached, key=lambda r: r[4])
        times = {"standard": [], "path": []}
        for _ in range(repetitions):
            times["standard"].append(fuse(phantom, "standard", "matched", 40, lambda_tv)[1])
            times["path"].append(fuse(phantom, update, back, first[4], lambda_tv)[1])
        if not repetitions:
            times = {"standard": [seconds_at(phantom, lambda_tv, "standard", "matched", 40)], "path": [first[6]]}
        ratio = min(times["standard"]) / min(times["path"])
        print(line + f"reaches it at {first[4]} ({first[5]} transforms against {transforms('standard', 40)}), "
              f"{min(times['path']):.3f} s against {min(times['standard']):.3f} s: {ratio:.2f}x faster", flush=True)

candidates = [path for path in paths if meets[path]]
print("\nPaths that meet the bar for a default on every row:", ", ".join(f"{u}/{b}" for u, b in candidates) or "none")

if "demo" in phantoms:
    print("\nSeams (demo, lambdaTV 0.0001, each path at its default count, slabs of viewX / 2 planes):")
    truth = truths["demo"]
    for (update, back), default in paths.items():
        whole, _, _ = fuse("demo", update, back, default, 0.0001, "tarvane")
        try:
            slabs, _, text = fuse("demo", update, back, default, 0.0001, "tarvane_slabs")
        except subprocess.CalledProcessError as refusal:
            print(f"  {update:10s} {back:18s} {default:2d}: slabs refused ({refusal.stdout.strip().splitlines()[-1]})")
            continue
        seams = [int(z) for z in re.findall(r"starting useful plane = (\d+)", text) if int(z) > 0]
        at_seams = [z for s in seams for z in (s - 1, s)]
        worst = max(float(np.abs(slabs[z] - whole[z]).max()) for z in at_seams) / float(whole.max())
        print(f"  {update:10s} {back:18s} {default:2d}: slabs - whole volume at the seam planes {seams}: at most "
              f"{100 * worst:.3f} % of the maximum (bound 0.1 %); PSNR whole {runs.psnr(whole, truth):.2f} dB, slabs "
              f"{runs.psnr(slabs, truth):.2f} dB", flush=True)

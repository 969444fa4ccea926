#!/usr/bin/env python3
"""Seams of cut runs: how far a result cut into z slabs or into blocks along the partition axis
lies from the one-block result, and what the cut costs.

    bench/seams/seams.py [buildDirectory [outputDirectory [datasets [updates [backProjectors [numIter
                                                            [seams]]]]]]
        (defaults "128,256,oblique", "standard,sequential", "matched", 40 and "first,auto";
        numIter "default": each path's own default count)

Datasets: the demo at each size (four views turned about y, PSFs 19 x 7 x 19) and an oblique
phantom (the demo's 128^3 specimen seen by four views whose PSFs are tilted out of every axis,
all in the output frame). For each dataset, update (standard, sequential) and back projector
(matched, wiener-butterworth): the one-block tarvane result, then the same run cut
  - into z slabs (tarvane_slabs, blockZsize = 3/4 of the depth), and
  - into blocks along the partition axis (tarvane, blockPlanes = half the axis),
each with the first design's seams (overlap half the PSF extent + 1, no guard) and with the
default ("auto") overlap and guard. Per cut run: the largest and the RMS difference to the
one-block result in % of its maximum (every voxel, plane 0 and the last plane included), the
plane of the largest, and the planes the FFTs went through per output plane. Then the
deconvolution time of the largest demo with and without cuts, all runs in one process, side by
side. FFT plans are estimated, so that results compare across runs.

Installs numpy and tifffile from PyPI into <buildDirectory>/bench-venv on its first run."""

import math
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "common"))
import tarvane_runs as runs  # noqa: E402

build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
runs.ensure_venv(build, "bench-venv", ["numpy", "tifffile"])

import numpy as np  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
import tifffile  # noqa: E402

out = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "seams_bench").resolve()
chosen = (sys.argv[3] if len(sys.argv) > 3 else "128,256,oblique").split(",")
sizes = [int(s) for s in chosen if s != "oblique"]
updates = (sys.argv[4] if len(sys.argv) > 4 else "standard,sequential").split(",")
back_projectors = (sys.argv[5] if len(sys.argv) > 5 else "matched").split(",")
num_iter = sys.argv[6] if len(sys.argv) > 6 else "40"
seam_choices = (sys.argv[7] if len(sys.argv) > 7 else "first,auto").split(",")
out.mkdir(parents=True, exist_ok=True)


def oblique_phantom(directory, demo):
    """Four views of the demo's specimen in the output frame, each blurred by a Gaussian PSF
    (sigma 1, 1, 3) whose long axis is turned 45 + 90 i degrees about y and tilted 20 degrees
    about x, with a background of 100 and Poisson noise."""
    directory.mkdir(exist_ok=True)
    truth = runs.read_vxs(build, demo.parent / "groundTruth.vxs").astype(np.float64)
    rng = np.random.default_rng(20261218)
    views, psfs = [], []
    for i in range(4):
        yaw, tilt = math.radians(45 + 90 * i), math.radians(20)
        ry = np.array([[math.cos(yaw), 0, math.sin(yaw)], [0, 1, 0], [-math.sin(yaw), 0, math.cos(yaw)]])
        rx = np.array([[1, 0, 0], [0, math.cos(tilt), -math.sin(tilt)], [0, math.sin(tilt), math.cos(tilt)]])
        rotation = rx @ ry
        covariance = rotation @ np.diag([1.0, 1.0, 9.0]) @ rotation.T  # x, y, z
        half = [int(math.ceil(3 * math.sqrt(covariance[a, a]))) for a in range(3)]
        z, y, x = np.meshgrid(*[np.arange(-h, h + 1) for h in reversed(half)], indexing="ij")
        offsets = np.stack([x, y, z], axis=-1).astype(np.float64)
        psf = np.exp(-0.5 * np.einsum("...i,ij,...j->...", offsets, np.linalg.inv(covariance), offsets))
        psf /= psf.sum()
        kernel = np.zeros(truth.shape)
        kernel[: psf.shape[0], : psf.shape[1], : psf.shape[2]] = psf
        kernel = np.roll(kernel, [-(s // 2) for s in psf.shape], axis=(0, 1, 2))
        blurred = np.fft.irfftn(np.fft.rfftn(truth) * np.fft.rfftn(kernel), truth.shape, axes=(0, 1, 2))
        view = rng.poisson(np.maximum(blurred, 0.0) + 100.0).astype(np.float32)
        tifffile.imwrite(directory / f"view{i}.tif", view)
        tifffile.imwrite(directory / f"psf{i}.tif", psf.astype(np.float32))
        views.append(directory / f"view{i}.tif")
        psfs.append(directory / f"psf{i}.tif")
    identity = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"
    lines = [f'  <view imgFilename="{v}" psfFilename="{p}" A="{identity}"/>' for v, p in zip(views, psfs)]
    parameters = directory / "parameters.xml"
    parameters.write_text('<?xml version="1.0"?>\n<document>\n' + "\n".join(lines) +
                          '\n  <deconvolution lambdaTV="0.0001" imBackground="100"/>\n'
                          "</document>\n")
    return parameters


def psf_extents(parameters):
    """The largest PSF extent along x, y and z over the views."""
    extents = [0, 0, 0]
    for name in re.findall(r'psfFilename="([^"]+)"', parameters.read_text()):
        shape = tifffile.imread(name).shape if name.endswith(".tif") else runs.read_vxs(build, name).shape
        extents = [max(e, s) for e, s in zip(extents, reversed(shape))]
    return extents


def run(parameters, name, program, settings):
    """Runs a fusion program with these deconvolution settings, its float result in name.vxs;
    returns (result, standard output, seconds of the deconvolution stages)."""
    settings = dict(settings, fftPlanning="estimate", saveAsUINT16="0", numIter=num_iter)
    path = runs.with_settings(parameters, settings, name + ".xml")
    if num_iter == "default":
        path.write_text(path.read_text().replace(' numIter="default"', ""))
    result = path.parent / (name + ".vxs")
    path.write_text(path.read_text().replace("</document>", f'  <output file="{result}"/>\n</document>'))
    done = subprocess.run([str(build / "apps" / program), str(path)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{program} {path} failed with status {done.returncode}:\n{done.stdout[-3000:]}")
    stages = re.findall(r"Calculating multiview deconvolution\.\.\.\n(?:.*\n)*?Took (\d+) ms", done.stdout)
    check = subprocess.run([str(build / "apps" / program), "--check", str(path)], capture_output=True, text=True)
    return runs.read_vxs(build, result), done.stdout + check.stdout, sum(int(s) for s in stages) / 1000.0


def planes_per_output_plane(output, frame_voxels):
    """Voxels of every block deconvolved over the voxels of the output frame."""
    blocks = re.findall(r"performing Lucy_Richardson in block of (\d+)x(\d+)x(\d+) pixels", output)
    return sum(int(x) * int(y) * int(z) for x, y, z in blocks) / frame_voxels


def compare(cut, whole):
    peak = float(whole.max())
    difference = np.abs(cut.astype(np.float64) - whole)
    worst = np.unravel_index(int(difference.argmax()), difference.shape)
    return (100.0 * float(difference.max()) / peak, 100.0 * float(np.sqrt(np.mean(difference ** 2))) / peak,
            int(worst[0]), int(worst[1]))


datasets = []
for size in sizes:
    datasets.append((f"demo {size}", runs.make_demo(build, out / f"demo{size}", size)))
if "oblique" in chosen:
    datasets.append(("oblique 128", oblique_phantom(out / "oblique", runs.make_demo(build, out / "demo128", 128))))

print(f"iterations: {num_iter}; differences in % of the one-block result's maximum; "
      "planes: planes through the FFTs per output plane")
header = f"{'dataset':12} {'path':29} {'cut':26} {'seams':26} {'max %':>8} {'RMS %':>8} {'at z, y':>9} {'planes':>7}"
rows, times = [header], {}
for label, parameters in datasets:
    extents = psf_extents(parameters)
    axis = min(range(3), key=lambda d: (extents[d], d))
    first_design = {"z": extents[2] // 2 + 1, "axis": extents[axis] // 2 + 1}
    for update, back in [(u, b) for u in updates for b in back_projectors]:
        path = f"{update} / {back}"
        chosen_path = {"update": update, "backProjector": back}
        whole, output, whole_seconds = run(parameters, f"whole_{update}_{back}", "tarvane", chosen_path)
        depth, length = whole.shape[0], whole.shape[2 - axis]
        block_z = 3 * depth // 4
        block_planes = length // 2
        times[(label, path, "one block")] = whole_seconds
        cuts = [(f"slabs, blockZsize {block_z}", "tarvane_slabs", {"blockZsize": block_z}, "z"),
                (f"{'xyz'[axis]} blocks, blockPlanes {block_planes}", "tarvane", {"blockPlanes": block_planes}, "axis")]
        for cut_label, program, settings, cut_axis in cuts:
            first = (f"overlap {first_design[cut_axis]}, guard 0", {"overlap": first_design[cut_axis], "guard": 0})
            for seams_label, seams in [first] * ("first" in seam_choices) + [("auto", {})] * ("auto" in seam_choices):
                name = f"{update}_{back}_{program}_{cut_axis}_{'auto' if not seams else 'first'}"
                cut, output, seconds = run(parameters, name, program, dict(settings, **chosen_path, **seams))
                largest, rms, z, y = compare(cut, whole)
                planes = planes_per_output_plane(output, whole.size)
                seams_text = seams_label
                if not seams:
                    # The check names what auto chose: along z on its slabs line, along the axis on its blocks line.
                    line = r"Slabs: .*?" if cut_axis == "z" else r"where cut, "
                    found = re.search(line + r"(\d+) planes of overlap and (\d+) of guard", output)
                    seams_text = f"auto: overlap {found.group(1)}, guard {found.group(2)}" if found else "auto"
                rows.append(f"{label:12} {path:29} {cut_label:26} {seams_text:26} {largest:8.3f} {rms:8.4f} "
                            f"{f'{z}, {y}':>9} {planes:7.2f}")
                print(rows[-1], flush=True)
                if not seams:
                    times[(label, path, cut_label)] = seconds

print()
print("\n".join(rows))
largest_demo = f"demo {max(sizes)}" if sizes else "oblique 128"
print()
print(f"Deconvolution time of {largest_demo} (the programs' own figures, one process, side by side):")
for (label, path, cut_label), seconds in times.items():
    if label == largest_demo:
        base = times[(label, path, "one block")]
        print(f"  {path:29} {cut_label:28} {seconds:8.1f} s  ({seconds / base:.2f} x one block)")

"""BigStitcher projects fused from Python: every selected (time point, channel) of a dataset.xml."""

from __future__ import annotations

import os
import tempfile
import warnings
from typing import Dict, Optional, Tuple
from xml.sax.saxutils import quoteattr

import numpy as np

from . import _core
from ._fusion import _geometry, fuse
from ._ome_zarr import CHUNKS, pyramid_factors
from ._volumes import read


def _parameter_file(folder: str, path, selection: Dict[str, str], psfs) -> str:
    """A parameter file naming the project, for the reader the programs use. Its output name is
    never written: the reader asks for one that tells the pairs apart."""
    attributes = " ".join(f"{name}={quoteattr(str(value))}" for name, value in selection.items())
    lines = [f"<dataset file={quoteattr(os.path.abspath(os.fspath(path)))} {attributes}/>"]
    for (angle, channel), psf in (psfs or {}).items():
        lines.append(f"<psf angle={quoteattr(str(angle))} channel={quoteattr(str(channel))} "
                     f"file={quoteattr(os.path.abspath(os.fspath(psf)))}/>")
    lines.append('<output file="unused_t{t}_c{c}.tif"/>')
    parameter_file = os.path.join(folder, "fusion.xml")
    with open(parameter_file, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0"?>\n<document>\n  ' + "\n  ".join(lines) + "\n</document>\n")
    return parameter_file


def fuse_dataset(
    path,
    *,
    timepoints="all",
    channels="all",
    angles="all",
    illuminations="all",
    psfs: Optional[Dict[Tuple[int, int], object]] = None,
    out=None,
    **settings,
) -> np.ndarray:
    """Fuses every selected (time point, channel) of a BigStitcher project, as ``tarvane`` does
    with a parameter file's ``dataset`` element (docs/user/bigstitcher.md).

    Args:
        path: the project's ``dataset.xml``.
        timepoints, channels, angles, illuminations: ``"all"`` or ids and ranges such as
            ``"0-3,7"`` (or a single id); ``illuminations="fuse"`` makes the illuminations of an
            angle one view, the mean of their images (and PSFs).
        psfs: ``{(angle, channel): file}``, in their views' sampling, in place of the project's
            PSF entries.
        out: also write the result to this OME-Zarr path, axes (t, c, z, y, x), with a pyramid
            over z, y and x.
        settings: :func:`fuse`'s ``num_iter``, ``lambda_tv``, ``background``, ``threshold``,
            ``frame``, ``output_voxel_size`` and ``progress``, with its defaults.

    Returns:
        float32 array (t, c, z, y, x) over the selected time points and channels, in id order.

    Raises:
        TarvaneError: the project or the selection is refused, with the program's line and status.
        ValueError: the pairs' output frames differ in shape (their views differ).
        TypeError: a setting :func:`fuse` does not take, or one the project gives itself.
    """
    selection = {"timepoints": timepoints, "channels": channels, "angles": angles, "illuminations": illuminations}
    with tempfile.TemporaryDirectory() as folder:
        parameter_file = _parameter_file(folder, path, selection, psfs)
        run = _core.dataset_run(parameter_file, None)
        pairs = [tuple(p) for p in run["pairs"]]
        fused = []
        for pair in pairs:
            if tuple(run["pair"]) != pair:
                run = _core.dataset_run(parameter_file, pair)
            volume = fuse([_mean(v) for v in run["views"]], [_mean(p) for p in run["psfs"]], run["affines"],
                          convention="xyz", psf_frame="view", voxel_size=tuple(run["voxel_size"]), **settings)
            if fused and volume.shape != fused[0].shape:
                raise ValueError(f"time point {pair[0]}, channel {pair[1]} fuses into {volume.shape}, "
                                 f"the first pair into {fused[0].shape}: their views differ")
            fused.append(volume)
    times = sorted({t for t, _ in pairs})
    chans = sorted({c for _, c in pairs})
    result = np.stack(fused).reshape((len(times), len(chans)) + fused[0].shape)
    if out is not None:
        geometry = _geometry(run["affines"], "xyz", settings.get("frame", "view0"), "view", tuple(run["voxel_size"]),
                             settings.get("output_voxel_size"))
        _write_5d(out, result, tuple(_core.output_voxel_size(geometry)))
    return result


def _mean(files) -> np.ndarray:
    """The volume of one file, or the voxel-wise mean of several (a view of fused illuminations),
    summed in float32 in their order and divided by their count, as the programs read it."""
    volume = read(files[0])
    if len(files) == 1:
        return volume
    for name in files[1:]:
        volume += read(name)
    return volume / np.float32(len(files))


def _write_5d(path, image: np.ndarray, voxel_size) -> None:
    """(t, c, z, y, x) as one OME-Zarr image, the pyramid halving z, y and x."""
    import zarr

    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Call to deprecated class Scaler", DeprecationWarning)
        from ome_zarr.writer import write_image

    spatial = ("z", "y", "x")
    group = zarr.open_group(os.fspath(path), mode="w")
    write_image(
        image,
        group,
        axes="tczyx",
        scale_factors=[{a: f for a in spatial} for f in pyramid_factors(image.shape[2:])],
        method="local_mean",
        scale={"t": 1.0, "c": 1.0, **dict(zip(spatial, voxel_size))},
        axes_units={a: "micrometer" for a in spatial},
        storage_options={"chunks": (1, 1) + tuple(min(c, s) for c, s in zip(CHUNKS, image.shape[2:]))},
        name="fused",
    )

"""The fusion and its steps on arrays: fuse, contrast_weights, warp and deconvolve.

Volumes are indexed ``[z, y, x]``. Views and PSFs may be numpy arrays of float32 or any integer
type (other floating-point types are rounded to float32), anything ``numpy.asarray`` turns into
one (zarr and dask arrays), or paths: an OME-Zarr image (its full resolution) or a vxs or TIFF file.
"""

from __future__ import annotations

import math
import os
from typing import Callable, List, Optional, Sequence, Tuple

import numpy as np

from . import _core
from ._volumes import read

CONVENTIONS = ("xyz", "A")
PSF_FRAMES = ("output",)
FRAMES = ("view0",)
INTERPOLATIONS = {"cubic": _core.INTERP_CUBIC, "linear": _core.INTERP_LINEAR}


def _load(source, what: str) -> Tuple[np.ndarray, Optional[Tuple[float, float, float]]]:
    """A volume as float32 (z, y, x), C-ordered, with its voxel size when its source has one."""
    voxel_size = None
    if isinstance(source, (str, os.PathLike)):
        if os.path.isdir(source):
            from ._ome_zarr import read_ome_zarr

            values, voxel_size = read_ome_zarr(source)
        else:
            values, info = read(source, with_metadata=True)
            voxel_size = info.voxel_size
    else:
        values = np.asarray(source)
    if values.dtype.kind not in "iuf":
        raise TypeError(f"{what} must hold integers or floating-point numbers, not {values.dtype}")
    if values.ndim != 3:
        raise ValueError(f"{what} must be a 3D array (z, y, x), not one of shape {values.shape}")
    return np.ascontiguousarray(values, dtype=np.float32), voxel_size


def _volumes(sources: Sequence, what: str) -> List[np.ndarray]:
    return [_load(s, f"{what} {i}")[0] for i, s in enumerate(sources)]


def _choice(name: str, value, allowed) -> None:
    if value not in allowed:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, allowed))}, not {value!r}")


def _internal_matrix(affine, convention: str, what: str) -> List[float]:
    """The 16 numbers of the parameter file's matrix A (row by row) for an affine of the convention."""
    _choice("convention", convention, CONVENTIONS)
    m = np.asarray(affine, dtype=np.float64)
    if convention == "xyz":
        raise NotImplementedError("convention='xyz' is not available yet; give the matrices with convention='A'")
    if m.shape not in ((4, 4), (16,)):
        raise ValueError(f"{what} must be a 4 x 4 matrix or its 16 numbers row by row, not of shape {m.shape}")
    if not np.all(np.isfinite(m)):
        raise ValueError(f"{what} must hold finite numbers")
    return [float(v) for v in m.astype(np.float32).reshape(16)]


def _check_settings(num_iter, lambda_tv, background, threshold=0.0) -> None:
    """The ranges the parameter file's settings have (see the README's parameter file)."""
    if isinstance(num_iter, bool) or int(num_iter) != num_iter or num_iter < 0:
        raise ValueError(f"num_iter must be a whole number, 0 or more: {num_iter!r}")
    if not (math.isfinite(lambda_tv) and lambda_tv < _core.LAMBDA_TV_BOUND):
        raise ValueError(f"lambda_tv must be finite and below 1/6: {lambda_tv!r}")
    if not math.isfinite(background):
        raise ValueError(f"background must be finite: {background!r}")
    if not (math.isfinite(threshold) and 0.0 <= threshold <= 1.0):
        raise ValueError(f"threshold must be finite and within [0, 1]: {threshold!r}")


def _fusion_matrices(views, psfs, affines, convention: str, psf_frame: str, frame: str) -> List[List[float]]:
    """The parameter file's matrices of a fusion's views, once its other choices are checked."""
    _choice("psf_frame", psf_frame, PSF_FRAMES)
    _choice("frame", frame, FRAMES)
    if not (len(views) == len(psfs) == len(affines)) or len(views) == 0:
        raise ValueError(
            f"fuse takes one PSF and one affine per view: {len(views)} views, {len(psfs)} PSFs, {len(affines)} affines"
        )
    return [_internal_matrix(a, convention, f"affine {i}") for i, a in enumerate(affines)]


def _write_result(out, result, view0_voxel_size, z_scale: float) -> None:
    """The fused volume as OME-Zarr with the output frame's voxel size: view 0's (1 where it has
    none), z divided by the z scale, as the program's output element has it."""
    from ._ome_zarr import write_ome_zarr

    vz, vy, vx = view0_voxel_size or (1.0, 1.0, 1.0)
    write_ome_zarr(out, result, voxel_size=(vz / z_scale, vy, vx))


class _ProgressBar:
    """A tqdm bar that follows the steps the library reports (weights, warps, deconvolution)."""

    def __init__(self):
        from tqdm.auto import tqdm

        self.bar = tqdm(total=0, leave=True)
        self.step = None

    def __call__(self, step: str, done: int, total: int) -> None:
        if step != self.step:
            self.step = step
            self.bar.reset(total=total)
            self.bar.set_description(step)
        self.bar.n = done
        self.bar.refresh()

    def __enter__(self) -> "_ProgressBar":
        return self

    def __exit__(self, *exc) -> None:
        self.bar.close()


def _run_with_progress(progress: bool, call: Callable):
    if not progress:
        return call(None)
    with _ProgressBar() as bar:
        return call(bar)


def fuse(
    views: Sequence,
    psfs: Sequence,
    affines: Sequence,
    *,
    convention: str = "xyz",
    psf_frame: str = "output",
    weights: bool = True,
    num_iter: int = 40,
    lambda_tv: float = 1e-4,
    background: float = 100.0,
    threshold: float = 0.0,
    frame: str = "view0",
    progress: bool = True,
    out=None,
    voxel_size: Optional[Tuple[float, float, float]] = None,
) -> np.ndarray:
    """Fuses views into one deconvolved volume, as the ``tarvane`` program does.

    Args:
        views: the views, view 0 the reference (see the module's note on what a volume may be).
        psfs: one PSF per view, sampled like the output frame, odd extents, centred.
        affines: one matrix per view mapping it into the output frame, in the convention given.
        convention: ``"A"``: the parameter file's 4 x 4 matrix ``A`` (or its 16 numbers row by
            row), acting on 1-based positions with x and y exchanged; the z scale of the output
            frame is entry 10 of the first matrix that is a pure z scale.
        psf_frame: ``"output"``: the PSFs are sampled in the output frame.
        weights: False averages the views without contrast weights.
        num_iter, lambda_tv, background, threshold: the parameter file's ``numIter``,
            ``lambdaTV``, ``imBackground`` and ``weightThreshold``.
        frame: ``"view0"``: the output frame is view 0 with its z stretched by the z scale.
        progress: show a tqdm progress bar.
        out: also write the result to this OME-Zarr path (with a multiscale pyramid).
        voxel_size: view 0's voxel size (z, y, x); the result's is the same with z divided by the
            z scale. Default: view 0's own when it comes from a file that holds one, else 1.

    Returns:
        The fused volume, float32, of the output frame's shape (z, y, x).

    Raises:
        TarvaneError: the library refuses the inputs, with the program's line and status.
        ValueError, TypeError: arguments the fusion cannot take.
    """
    matrices = _fusion_matrices(views, psfs, affines, convention, psf_frame, frame)
    _check_settings(num_iter, lambda_tv, background, threshold)
    loaded = [_load(v, f"view {i}") for i, v in enumerate(views)]
    view_arrays = [values for values, _ in loaded]
    result, shape = _run_with_progress(
        progress,
        lambda report: _core.fuse(
            view_arrays, _volumes(psfs, "PSF"), matrices, int(num_iter), float(lambda_tv), float(background),
            float(threshold), bool(weights), report,
        ),
    )
    if result.shape != shape:
        result = np.ascontiguousarray(result[: shape[0], : shape[1], : shape[2]])
    if out is not None:
        _write_result(out, result, voxel_size or loaded[0][1], _core.z_scale(matrices))
    return result


def contrast_weights(view, *, z_scale: float = 1.0, threshold: float = 0.0) -> np.ndarray:
    """The contrast weights of one view, as the fusion computes them: the DCT-entropy sharpness
    of 8 x 8 tiles of each plane, smoothed (along z by ``z_scale``, the output frame's z scale),
    stretched to [0, 1] and floored at ``threshold``. Float32 of the view's shape."""
    values, _ = _load(view, "view")
    _check_settings(0, 0.0, 0.0, threshold)
    return _core.contrast_weights(values, float(z_scale), float(threshold))


def warp(
    volume, affine, shape: Tuple[int, int, int], *, interpolation: str = "cubic", convention: str = "xyz"
) -> np.ndarray:
    """The volume resampled through ``affine`` into an array of ``shape`` (z, y, x), zeros outside
    the volume: Catmull-Rom ``"cubic"`` (as the fusion warps views) or ``"linear"`` (as it warps
    weights). ``shape`` must be at least the volume's along every axis."""
    _choice("interpolation", interpolation, tuple(INTERPOLATIONS))
    values, _ = _load(volume, "volume")
    shape = tuple(int(s) for s in shape)
    if len(shape) != 3 or any(s < v for s, v in zip(shape, values.shape)):
        raise ValueError(f"shape {shape} must be (z, y, x) at least as large as the volume's {values.shape}")
    return _core.warp(values, _internal_matrix(affine, convention, "affine"), shape, INTERPOLATIONS[interpolation])


def deconvolve(
    views: Sequence,
    psfs: Sequence,
    weights: Optional[Sequence] = None,
    *,
    num_iter: int = 40,
    lambda_tv: float = 1e-4,
    background: float = 100.0,
    progress: bool = True,
) -> np.ndarray:
    """Multi-view Lucy-Richardson deconvolution of views already in one frame (all of one shape),
    block by block as the fusion does it. With ``weights`` (one array per view, of the views'
    shape; used with two views or more) each view's update counts by its weight normalised over
    the views; without, the views count equally."""
    _check_settings(num_iter, lambda_tv, background)
    view_arrays = _volumes(views, "view")
    if len(psfs) != len(view_arrays) or not view_arrays:
        raise ValueError(f"deconvolve takes one PSF per view: {len(view_arrays)} views, {len(psfs)} PSFs")
    weight_arrays = None if weights is None else _volumes(weights, "weights")
    for arrays, what in ((view_arrays, "view"), (weight_arrays or [], "weights")):
        for i, a in enumerate(arrays):
            if a.shape != view_arrays[0].shape:
                raise ValueError(f"{what} {i} has shape {a.shape}, view 0 {view_arrays[0].shape}")
    if weight_arrays is not None and len(weight_arrays) != len(view_arrays):
        raise ValueError(f"deconvolve takes one weight array per view: {len(view_arrays)} views, {len(weight_arrays)}")
    return _run_with_progress(
        progress,
        lambda report: _core.deconvolve(
            view_arrays, _volumes(psfs, "PSF"), weight_arrays, int(num_iter), float(lambda_tv), float(background),
            report,
        ),
    )

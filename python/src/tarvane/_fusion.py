"""The fusion and its steps on arrays: fuse, contrast_weights, warp and deconvolve.

Volumes are indexed ``[z, y, x]``. Views and PSFs may be numpy arrays of float32 or any integer
type (other floating-point types are rounded to float32), anything ``numpy.asarray`` turns into
one (zarr and dask arrays), or paths: an OME-Zarr image (its full resolution) or a vxs or TIFF file.
"""

from __future__ import annotations

import math
import os
import warnings
from typing import Callable, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _core
from ._volumes import _stated_voxel_size, read

CONVENTIONS = ("xyz", "A")
PSF_FRAMES = ("output", "view")
FRAMES = ("view0", "union")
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
            voxel_size = _stated_voxel_size(info)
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


def _matrix(affine, convention: str, what: str) -> List[float]:
    """A view's matrix as the parameter file gives it: the 12 numbers of ``affine`` (row by row)
    for convention "xyz", the 16 of ``A`` for convention "A"."""
    _choice("convention", convention, CONVENTIONS)
    m = np.asarray(affine, dtype=np.float64)
    if convention == "xyz":
        if m.shape == (4, 4) and np.array_equal(m[3], [0, 0, 0, 1]):
            m = m[:3]
        if m.shape not in ((3, 4), (12,)):
            raise ValueError(f"{what} must be a 3 x 4 matrix (or 4 x 4 ending in 0 0 0 1), or its 12 numbers, "
                             f"not of shape {m.shape}")
    elif m.shape not in ((4, 4), (16,)):
        raise ValueError(f"{what} must be a 4 x 4 matrix or its 16 numbers row by row, not of shape {m.shape}")
    if not np.all(np.isfinite(m)):
        raise ValueError(f"{what} must hold finite numbers")
    if convention == "A":
        m = m.astype(np.float32)  # as the parameter file's A is read
    return [float(v) for v in m.reshape(-1)]


def _geometry(affines, convention: str, frame: str = "view0", psf_frame: str = "output", view0_voxel_size=None,
              output_voxel_size=None):
    """How the views lie in the output frame, for the library."""
    _choice("psf_frame", psf_frame, PSF_FRAMES)
    _choice("frame", frame, FRAMES)
    matrices = [_matrix(a, convention, f"affine {i}") for i, a in enumerate(affines)]
    if frame == "union" and convention != "xyz":
        raise ValueError("frame='union' needs the views' affines in convention 'xyz' (A maps into view 0's frame)")
    if output_voxel_size is not None and not (
        isinstance(output_voxel_size, (int, float)) and not isinstance(output_voxel_size, bool)
        and math.isfinite(output_voxel_size) and output_voxel_size > 0
    ):
        raise ValueError(f"output_voxel_size must be None or a finite number of micrometres above 0: "
                         f"{output_voxel_size!r}")
    return _core.Geometry(matrices, convention == "xyz", frame == "union", psf_frame == "view",
                          None if view0_voxel_size is None else tuple(float(v) for v in view0_voxel_size),
                          None if output_voxel_size is None else float(output_voxel_size))


UPDATES = ("standard", "sequential")
BACK_PROJECTORS = ("matched", "wiener-butterworth")


def _deconvolution(num_iter, update: str, back_projector: str):
    """The deconvolution's path and iterations: num_iter a whole number, "auto" or None (the
    path's default)."""
    _choice("update", update, UPDATES)
    _choice("back_projector", back_projector, BACK_PROJECTORS)
    automatic = isinstance(num_iter, str) and num_iter == "auto"
    if not automatic and num_iter is not None and (
        isinstance(num_iter, (bool, str)) or int(num_iter) != num_iter or num_iter < 0
    ):
        raise ValueError(f"num_iter must be a whole number, 0 or more, 'auto' or None: {num_iter!r}")
    count = None if automatic or num_iter is None else int(num_iter)
    return _core.Deconvolution(count, automatic, update, back_projector)


def _check_settings(lambda_tv, background, threshold=0.0) -> None:
    """The ranges the parameter file's settings have (see docs/user/parameter-file.md)."""
    if not (math.isfinite(lambda_tv) and lambda_tv < _core.LAMBDA_TV_BOUND):
        raise ValueError(f"lambda_tv must be finite and below 1/6: {lambda_tv!r}")
    if not math.isfinite(background):
        raise ValueError(f"background must be finite: {background!r}")
    if not (math.isfinite(threshold) and 0.0 <= threshold <= 1.0):
        raise ValueError(f"threshold must be finite and within [0, 1]: {threshold!r}")


def _cut_settings(overlap, guard, block_planes=None):
    """The parameter file's overlap and guard ("auto" or planes, 0 or more) and blockPlanes (None or
    planes, 1 or more) as the library's numbers (-1 for auto, 0 for no cap), a tuple that Dask can
    send to its workers."""

    def planes(name, value):
        if value == "auto":
            return -1
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise ValueError(f'{name} must be "auto" or a whole number of planes, 0 or more: {value!r}')
        return value

    if block_planes is not None and (isinstance(block_planes, bool) or not isinstance(block_planes, int)
                                     or block_planes < 1):
        raise ValueError(f"block_planes must be None or a whole number of planes, 1 or more: {block_planes!r}")
    return planes("overlap", overlap), planes("guard", guard), block_planes or 0


def _fusion_geometry(views, psfs, affines, convention: str, psf_frame: str, frame: str, view0_voxel_size=None,
                     output_voxel_size=None):
    """The geometry of a fusion's views, once their numbers agree."""
    if not (len(views) == len(psfs) == len(affines)) or len(views) == 0:
        raise ValueError(
            f"fuse takes one PSF and one affine per view: {len(views)} views, {len(psfs)} PSFs, {len(affines)} affines"
        )
    return _geometry(affines, convention, frame, psf_frame, view0_voxel_size, output_voxel_size)


def _write_result(out, result, voxel_size, world_origin) -> None:
    """The fused volume as OME-Zarr with the output frame's voxel size as the plan found it from view
    0's (None: in the result's own voxels, with no unit and a warning), and the world position of
    its voxel 0 (world_origin, z, y, x, in output voxels). Called by the public functions' own
    bodies, so that the warning points at the caller's line."""
    from ._ome_zarr import write_ome_zarr

    if voxel_size is None:
        warnings.warn(
            "no voxel size is known: view 0 comes from no file that states one and voxel_size is not given; "
            f"{os.fspath(out)} is labelled in its own voxels, without a unit (give voxel_size=(z, y, x))",
            UserWarning,
            stacklevel=3,
        )
    write_ome_zarr(out, result, voxel_size=voxel_size or (1.0, 1.0, 1.0),
                   origin=tuple(o * v for o, v in zip(world_origin, voxel_size or (1.0, 1.0, 1.0))),
                   unit="micrometer" if voxel_size else None)


class _ProgressBar:
    """A tqdm bar that follows the tasks the library reports (weights, warps, deconvolution), with
    where each stands ("block 1 of 1, iteration 17 of 40") beside it."""

    def __init__(self):
        from tqdm.auto import tqdm

        self.bar = tqdm(
            total=0, leave=True, bar_format="{desc}{percentage:3.0f}%|{bar}|{postfix} [{elapsed}<{remaining}]"
        )
        self.task = None

    def __call__(self, task: str, done: float, total: float, detail: str) -> None:
        if task != self.task:
            self.task = task
            self.bar.reset(total=total)
            self.bar.set_description(task, refresh=False)
        self.bar.n = done
        self.bar.set_postfix_str(detail, refresh=False)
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
    num_iter: Union[int, str, None] = None,
    update: str = "standard",
    back_projector: str = "matched",
    lambda_tv: float = 1e-4,
    background: float = 100.0,
    threshold: float = 0.0,
    frame: str = "view0",
    progress: bool = True,
    out=None,
    voxel_size: Optional[Tuple[float, float, float]] = None,
    overlap="auto",
    guard="auto",
    block_planes: Optional[int] = None,
    output_voxel_size: Optional[float] = None,
) -> np.ndarray:
    """Fuses views into one deconvolved volume, as the ``tarvane`` program does.

    Args:
        views: the views, view 0 the reference (see the module's note on what a volume may be).
        psfs: one PSF per view, sampled like the output frame, odd extents, centred.
        affines: one matrix per view, in the convention given.
        convention: ``"xyz"``: the parameter file's ``affine``, a 3 x 4 matrix (or its 12 numbers
            row by row) mapping the view's 0-based voxel position (x, y, z) to world coordinates
            (x, y, z) in output voxels. ``"A"``: the parameter file's 4 x 4 matrix ``A`` (or its
            16 numbers row by row), acting on 1-based positions with x and y exchanged; the z
            scale of the output frame is entry 10 of the first matrix that is a pure z scale.
        psf_frame: ``"output"``: the PSFs are sampled like the output frame; ``"view"``: like
            their views, and resampled into the output frame. PSFs measured from beads in each
            view's own stack need ``"view"``: given as ``"output"``, such PSFs (longest along
            another axis than their view's z) draw a RuntimeWarning.
        weights: False averages the views without contrast weights.
        num_iter, update, back_projector, lambda_tv, background, threshold: the parameter file's
            ``numIter`` (None: the default of the update and back projector; ``"auto"``: stop when
            the estimate has settled), ``update``, ``backProjector``, ``lambdaTV``,
            ``imBackground`` and ``weightThreshold``.
        frame: ``"view0"``: the output frame is view 0's box (its z stretched by the z scale);
            ``"union"`` (convention "xyz"): the box that holds every view.
        progress: show a tqdm progress bar.
        out: also write the result to this OME-Zarr path (with a multiscale pyramid).
        voxel_size: view 0's voxel size (z, y, x) in micrometres, from which the result's follows
            as for the program's output element (cubes of view 0's x spacing, see
            docs/user/registrations.md). Default: view 0's own when it comes from a file that
            states one; else ``out`` is labelled in its own voxels, without a unit, with a
            UserWarning.
        overlap, guard, block_planes: the parameter file's ``overlap``, ``guard`` (``"auto"`` or
            planes) and ``blockPlanes`` (None: blocks as long as the device holds): how blocks cut
            along the partition axis overlap (see docs/user/cutting-the-work.md).
        output_voxel_size: the output element's ``voxelSize``: a coarser output voxel in
            micrometres (cubes), e.g. for a preview; needs view 0's voxel size (see
            docs/user/registrations.md).

    Returns:
        The fused volume, float32, of the output frame's shape (z, y, x).

    Raises:
        TarvaneError: the library refuses the inputs, with the program's line and status.
        ValueError, TypeError: arguments the fusion cannot take.

    Warns:
        RuntimeWarning: what the programs' ``--check`` warns about the views, PSFs and matrices,
            before anything is computed (e.g. views that do not agree where they overlap).
    """
    loaded = [_load(v, f"view {i}") for i, v in enumerate(views)]
    geometry = _fusion_geometry(views, psfs, affines, convention, psf_frame, frame, voxel_size or loaded[0][1],
                                output_voxel_size)
    deconvolution = _deconvolution(num_iter, update, back_projector)
    _check_settings(lambda_tv, background, threshold)
    cuts = _cut_settings(overlap, guard, block_planes)
    view_arrays = [values for values, _ in loaded]
    result, shape, world_origin, output_voxel = _run_with_progress(
        progress,
        lambda report: _core.fuse(
            view_arrays, _volumes(psfs, "PSF"), geometry, deconvolution, float(lambda_tv), float(background),
            float(threshold), bool(weights), report, _core.CutSettings(*cuts),
        ),
    )
    if result.shape != shape:
        result = np.ascontiguousarray(result[: shape[0], : shape[1], : shape[2]])
    if out is not None:
        _write_result(out, result, output_voxel, world_origin)
    return result


def contrast_weights(view, *, z_scale: float = 1.0, threshold: float = 0.0) -> np.ndarray:
    """The contrast weights of one view, as the fusion computes them: the DCT-entropy sharpness
    of 8 x 8 tiles of each plane, smoothed (along z by ``z_scale``, the output frame's z scale),
    stretched to [0, 1] and floored at ``threshold``. Float32 of the view's shape."""
    values, _ = _load(view, "view")
    _check_settings(0.0, 0.0, threshold)
    return _core.contrast_weights(values, float(z_scale), float(threshold))


def warp(
    volume, affine, shape: Tuple[int, int, int], *, interpolation: str = "cubic", convention: str = "xyz"
) -> np.ndarray:
    """The volume resampled through ``affine`` into an array of ``shape`` (z, y, x), zeros outside
    the volume: Catmull-Rom ``"cubic"`` (as the fusion warps views) or ``"linear"`` (as it warps
    weights). With ``"xyz"`` the array is the world from voxel (0, 0, 0) on, and what of the
    volume lies beyond it is cut off; with ``"A"`` ``shape`` must be at least the volume's along
    every axis."""
    _choice("interpolation", interpolation, tuple(INTERPOLATIONS))
    values, _ = _load(volume, "volume")
    shape = tuple(int(s) for s in shape)
    if len(shape) != 3 or min(shape) < 1:
        raise ValueError(f"shape {shape} must be three extents (z, y, x) of at least 1")
    if convention == "A" and any(s < v for s, v in zip(shape, values.shape)):
        raise ValueError(f"shape {shape} must be at least as large as the volume's {values.shape} with convention 'A'")
    matrix = _matrix(affine, convention, "affine")
    if convention == "xyz":
        matrix = _core.affine_to_A(matrix, (0.0, 0.0, 0.0))
    return _core.warp(values, matrix, convention == "xyz", shape, INTERPOLATIONS[interpolation])


def deconvolve(
    views: Sequence,
    psfs: Sequence,
    weights: Optional[Sequence] = None,
    *,
    num_iter: Union[int, str, None] = None,
    update: str = "standard",
    back_projector: str = "matched",
    lambda_tv: float = 1e-4,
    background: float = 100.0,
    progress: bool = True,
) -> np.ndarray:
    """Multi-view Lucy-Richardson deconvolution of views already in one frame (all of one shape),
    block by block as the fusion does it. With ``weights`` (one array per view, of the views'
    shape; used with two views or more) each view's update counts by its weight normalised over
    the views; without, the views count equally. The settings are those of :func:`fuse`."""
    deconvolution = _deconvolution(num_iter, update, back_projector)
    _check_settings(lambda_tv, background)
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
            view_arrays, _volumes(psfs, "PSF"), weight_arrays, deconvolution, float(lambda_tv), float(background),
            report,
        ),
    )

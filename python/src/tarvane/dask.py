"""The slab fusion of ``tarvane_slabs`` as a Dask graph, for any Dask cluster.

The output frame is cut into slabs along z exactly as ``tarvane_slabs`` cuts it for the same
``blockZsize``, ``overlap`` and ``guard``: every slab spans the planes it claims and, on either
side, the overlap more (around the ends of the frame), and only its claimed planes reach the
result. The graph holds one task
per view for its contrast weights and one task per slab, which warps every view and weight array
into the slab's planes and deconvolves them; the result equals ``tarvane_slabs``' bit for bit.
"""

from __future__ import annotations

import os
import warnings
from typing import Optional, Sequence, Tuple, Union

import numpy as np

from . import _core
from ._fusion import (
    INTERPOLATIONS,
    _check_settings,
    _cut_settings,
    _deconvolution,
    _fusion_geometry,
    _load,
    _volumes,
    _write_result,
)
from ._volumes import _stated_voxel_size, read, read_info


def _lazy_volume(source, what: str):
    """A view as a float32 dask array (z, y, x) that the task needing it reads, and its voxel size
    when its source has one."""
    import dask
    import dask.array as da

    if isinstance(source, (str, os.PathLike)):
        if os.path.isdir(source):
            from ._ome_zarr import open_ome_zarr

            data, voxel_size = open_ome_zarr(source)
            return data.astype(np.float32), voxel_size
        info = read_info(source)
        return da.from_delayed(dask.delayed(read)(os.fspath(source)), info.shape, np.float32), _stated_voxel_size(info)
    if isinstance(source, da.Array):
        if source.ndim != 3 or source.dtype.kind not in "iuf":
            raise ValueError(f"{what} must be a 3D integer or floating-point array (z, y, x)")
        return source.astype(np.float32), None
    if type(source).__module__.startswith("zarr"):
        return da.from_zarr(source).astype(np.float32), None
    return da.from_array(_load(source, what)[0], chunks=-1), None


def _chunk_reader(views):
    """read_planes(j, first, end) for the registration check, which asks for a plane at a time:
    planes of view j from its z chunk, computed once and kept until a plane of another chunk is
    asked for, so that a chunk is read once however many planes it gives."""
    kept = {}

    def read_planes(j, first, end):
        view = views[j]
        bounds = np.cumsum((0,) + tuple(view.chunks[0]))
        chunk = int(np.searchsorted(bounds, first, side="right")) - 1
        if kept.get("key") != (j, chunk) or end > bounds[chunk + 1]:
            kept["key"] = (j, chunk)
            kept["planes"] = np.asarray(view[bounds[chunk]:max(end, bounds[chunk + 1])], dtype=np.float32)
        at = first - bounds[chunk]
        return np.ascontiguousarray(kept["planes"][at:at + end - first])

    return read_planes


def _contrast_weights(view: np.ndarray, z_scale: float, threshold: float) -> np.ndarray:
    return _core.contrast_weights(np.ascontiguousarray(view, dtype=np.float32), z_scale, threshold)


def _fuse_slab(views, weights, plan, slab, settings, cuts) -> np.ndarray:
    """The planes slab claims: every view (cubic) and weight array (linear) warped into the slab's
    planes of the output frame after the plan's guard, unobserved planes up to the slab depth,
    then deconvolved."""
    z_start, z_next, planes, offset, runs = slab
    shape, depth, guard = plan["shape"], plan["depth"], plan["guard"]
    data = (guard, guard + planes)

    def slab_of(volume, A, interpolation):
        volume = np.ascontiguousarray(volume, dtype=np.float32)
        slab_planes = np.zeros((depth,) + tuple(shape[1:]), np.float32)
        # The slab's overlap wraps around the frame's ends: one warp per run of consecutive planes.
        for first, count, at in runs:
            slab_planes[guard + at : guard + at + count] = _core.warp(
                volume, A, plan["crop"], shape, interpolation, (first, first + count))
        return slab_planes

    slab_views = [slab_of(v, A, INTERPOLATIONS["cubic"]) for v, A in zip(views, plan["matrices"])]
    slab_weights = [slab_of(w, A, INTERPOLATIONS["linear"]) for w, A in zip(weights, plan["matrices"])]
    num_iter, update, back_projector, lambda_tv, background = settings
    deconvolution = _deconvolution(num_iter, update, back_projector)
    # One slab holds the whole frame: no plane is unobserved, as in tarvane_slabs.
    cut = depth < shape[0] or guard > 0
    deconvolved = _core.deconvolve(slab_views, plan["psfs"], slab_weights, deconvolution, lambda_tv, background, None,
                                   data if cut else None, _core.CutSettings(*cuts))
    return deconvolved[guard + offset : guard + offset + z_next - z_start]


def fuse(
    views: Sequence,
    psfs: Sequence,
    affines: Sequence,
    *,
    block_z_size: int,
    convention: str = "xyz",
    psf_frame: str = "output",
    num_iter: Union[int, None] = None,
    update: str = "standard",
    back_projector: str = "matched",
    lambda_tv: float = 1e-4,
    background: float = 100.0,
    threshold: float = 0.0,
    frame: str = "view0",
    out=None,
    voxel_size: Optional[Tuple[float, float, float]] = None,
    overlap="auto",
    guard="auto",
    output_voxel_size: Optional[float] = None,
):
    """Builds the fusion as a Dask graph over output slabs.

    Args:
        views, psfs, affines, convention, psf_frame, num_iter, update, back_projector, lambda_tv,
        background, threshold, frame, voxel_size, output_voxel_size: as for :func:`tarvane.fuse`,
            except that
            ``num_iter="auto"`` is refused: the slabs are deconvolved apart and could not agree on
            one count. Views may also be dask arrays; views
            given as OME-Zarr paths, zarr or dask arrays, or vxs/TIFF paths are read by the tasks
            that need them.
        block_z_size: planes per slab, the parameter file's ``blockZsize`` (rounded down to an
            FFT-friendly size); it must leave planes to claim beside the overlap and the guard.
        overlap, guard: the parameter file's ``overlap`` and ``guard``: ``"auto"`` or planes.
        out: an OME-Zarr path: the result is written there (computed on the current Dask
            scheduler, e.g. a ``distributed.Client``'s cluster) and read back lazily.

    Returns:
        A float32 dask array of the output frame's shape (z, y, x), one chunk per slab along z.
    """
    import dask
    import dask.array as da

    lazy = [_lazy_volume(v, f"view {i}") for i, v in enumerate(views)]
    geometry = _fusion_geometry(views, psfs, affines, convention, psf_frame, frame, voxel_size or lazy[0][1],
                                output_voxel_size)
    if isinstance(num_iter, str) and num_iter == "auto":
        raise ValueError("num_iter='auto' needs the whole frame in one run (tarvane.fuse); the slabs of a Dask "
                         "fusion take a number of iterations")
    count = _deconvolution(num_iter, update, back_projector).iterations
    _check_settings(lambda_tv, background, threshold)
    cuts = _cut_settings(overlap, guard)
    if isinstance(block_z_size, bool) or int(block_z_size) != block_z_size or block_z_size <= 0:
        raise ValueError(f"block_z_size must be a whole number above 0: {block_z_size!r}")
    psf_arrays = _volumes(psfs, "PSF")
    plan = _core.plan_slab_fusion(
        [view.shape for view, _ in lazy], psf_arrays, geometry, int(block_z_size), _core.CutSettings(*cuts),
        [os.fspath(v) if isinstance(v, (str, os.PathLike)) and not os.path.isdir(v) else "" for v in views],
        _chunk_reader([view for view, _ in lazy]),
    )
    # The run's warnings, as tarvane.fuse issues them, before any task is computed.
    for warning in plan["warnings"]:
        warnings.warn(warning, RuntimeWarning, stacklevel=2)

    # Each view is made whole once, in one task, for its weights and every slab.
    view_arrays = [dask.delayed(np.asarray)(view) for view, _ in lazy]
    weights = [dask.delayed(_contrast_weights)(view, plan["z_scale"], float(threshold)) for view in view_arrays]
    settings = (count, update, back_projector, float(lambda_tv), float(background))
    planes = []
    for slab in plan["slabs"]:
        task = dask.delayed(_fuse_slab)(view_arrays, weights, plan, slab, settings, cuts)
        planes.append(da.from_delayed(task, (slab[1] - slab[0],) + tuple(plan["shape"][1:]), np.float32))
    fz, fy, fx = plan["frame"]
    fused = da.concatenate(planes, axis=0)[:fz, :fy, :fx]
    if out is None:
        return fused

    from ._ome_zarr import open_ome_zarr

    _write_result(out, fused, plan["voxel_size"], plan["origin"])
    return open_ome_zarr(out)[0]

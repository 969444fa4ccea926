"""Tarvane: multi-view fusion and deconvolution for light-sheet microscopy.

Volumes are numpy arrays indexed ``[z, y, x]`` (C order, x fastest in memory), and voxel sizes
are given in the same (z, y, x) order. Files are ``.vxs`` block images or TIFF stacks; results
can be written as OME-Zarr. ``tarvane.dask.fuse`` runs the fusion slab by slab on a Dask cluster.
"""

from importlib.metadata import version as _version

from . import _core
from ._check import CheckReport, check
from ._dataset import fuse_dataset
from ._errors import TarvaneError
from ._fusion import contrast_weights, deconvolve, fuse, warp
from ._ome_zarr import read_ome_zarr, write_ome_zarr
from ._volumes import VolumeInfo, read, read_info, write

__version__ = _version("tarvane")
__all__ = [
    "CheckReport",
    "TarvaneError",
    "VolumeInfo",
    "check",
    "contrast_weights",
    "deconvolve",
    "fuse",
    "fuse_dataset",
    "read",
    "read_info",
    "read_ome_zarr",
    "thread_count",
    "warp",
    "write",
    "write_ome_zarr",
]


def thread_count() -> int:
    """The threads each computation of this process runs on: ``OMP_NUM_THREADS`` when it is set
    (Dask's worker processes set it to 1), else the CPUs the process may use (its CPU affinity, a
    Slurm job's ``SLURM_CPUS_PER_TASK`` and a cgroup CPU quota). Read once, at the process's first
    computation: set the environment before that."""
    return _core.thread_count()

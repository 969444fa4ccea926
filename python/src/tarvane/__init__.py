"""Tarvane: multi-view fusion and deconvolution for light-sheet microscopy.

Volumes are numpy arrays indexed ``[z, y, x]`` (C order, x fastest in memory), and voxel sizes
are given in the same (z, y, x) order. Files are ``.vxs`` block images or TIFF stacks; results
can be written as OME-Zarr. ``tarvane.dask.fuse`` runs the fusion slab by slab on a Dask cluster.
"""

import os as _os
from importlib.metadata import version as _version

# OpenMP threads waiting for work spin by default, and on a machine busy with other work the
# spinning takes the cores from the computation (a first deconvolve on a loaded machine took five
# times the program's time). libgomp reads its wait policy once, when it is loaded with the
# extension module below: like the programs, the package waits passively unless the environment
# names a policy of its own. Too late when another module has loaded libgomp already.
if "OMP_WAIT_POLICY" not in _os.environ and "GOMP_SPINCOUNT" not in _os.environ:
    _os.environ["OMP_WAIT_POLICY"] = "passive"

from . import _core  # noqa: E402
from ._errors import TarvaneError
from ._fusion import contrast_weights, deconvolve, fuse, warp
from ._ome_zarr import read_ome_zarr, write_ome_zarr
from ._volumes import VolumeInfo, read, read_info, write

__version__ = _version("tarvane")
__all__ = [
    "TarvaneError",
    "VolumeInfo",
    "contrast_weights",
    "deconvolve",
    "fuse",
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

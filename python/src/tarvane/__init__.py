"""Tarvane: multi-view fusion and deconvolution for light-sheet microscopy.

Volumes are numpy arrays indexed ``[z, y, x]`` (C order, x fastest in memory), and voxel sizes
are given in the same (z, y, x) order. Files are ``.vxs`` block images or TIFF stacks.
"""

from importlib.metadata import version as _version

from ._errors import TarvaneError
from ._volumes import VolumeInfo, read, read_info, write

__version__ = _version("tarvane")
__all__ = ["TarvaneError", "VolumeInfo", "read", "read_info", "write"]

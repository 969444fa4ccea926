"""Reading and writing volume files: ``.vxs`` block images and TIFF stacks."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Optional, Tuple, Union

import numpy as np

from . import _core

PathLike = Union[str, "os.PathLike[str]"]


@dataclass(frozen=True)
class VolumeInfo:
    """What a volume file holds.

    Attributes:
        shape: extents (z, y, x), the shape :func:`read` returns.
        dtype: the stored element type: ``"uint8"``, ``"uint16"``, ``"uint32"``, ``"uint64"``,
            ``"int8"``, ``"int16"``, ``"int32"``, ``"int64"``, ``"float32"`` or ``"float64"``.
        voxel_size: voxel size (z, y, x), in micrometres when the file states it.
        format: ``"vxs"`` or ``"tiff"``, recognised from the file's content, not its name.
        voxel_size_stated: whether the file states its voxel size (a TIFF with a length unit,
            a vxs file whose sizes are not all 1, the format's "unknown"); without it the file
            is measured in its own voxels.
    """

    shape: Tuple[int, int, int]
    dtype: str
    voxel_size: Tuple[float, float, float]
    format: str
    voxel_size_stated: bool = False


def _path(path: PathLike) -> str:
    """A path for the library, which takes C strings: one holding a NUL would name another file
    (everything before the NUL), so it is refused as Python's own open() refuses it."""
    path = os.fspath(path)
    if "\0" in path:
        raise ValueError(f"a path holds a NUL character: {path!r}")
    return path


def _voxel_size(voxel_size) -> Tuple[float, float, float]:
    """Three voxel sizes (z, y, x) as files hold them, as float32: each finite and above 0, which
    is what the readers take back."""
    voxel_size = tuple(float(v) for v in voxel_size)
    if len(voxel_size) != 3:
        raise ValueError(f"voxel_size has three entries (z, y, x), not {len(voxel_size)}")
    with np.errstate(over="ignore", under="ignore"):
        stored = np.asarray(voxel_size, np.float64).astype(np.float32)
    if not np.all(np.isfinite(stored) & (stored > 0)):
        raise ValueError(f"voxel_size must be three finite numbers above 0 (z, y, x), not {voxel_size}")
    return voxel_size


def _stated_voxel_size(info: VolumeInfo) -> Optional[Tuple[float, float, float]]:
    """The voxel size of a file when it states one, else None."""
    return info.voxel_size if info.voxel_size_stated else None


def _volume_info(fields: dict) -> VolumeInfo:
    # Files hold voxel sizes as float32: each is given as the shortest decimal that is that
    # float32, so that 0.4 written reads back as 0.4.
    voxel_size = tuple(float(str(np.float32(v))) for v in fields.pop("voxel_size"))
    return VolumeInfo(voxel_size=voxel_size, **fields)


def read_info(path: PathLike) -> VolumeInfo:
    """The layout of a volume file, without reading its planes.

    Raises:
        TarvaneError: the file cannot be read or is neither a vxs nor a TIFF file (status 2).
        ValueError: the path holds a NUL character.
    """
    return _volume_info(_core.read_info(_path(path)))


def read(path: PathLike, *, with_metadata: bool = False):
    """Reads a whole volume file (vxs, or a TIFF stack: classic or BigTIFF, ImageJ, OME-TIFF).

    Args:
        path: the file; its format is recognised from its content.
        with_metadata: also return the file's :class:`VolumeInfo` (voxel size, stored type).

    Returns:
        A float32 array of shape (z, y, x), whatever the stored element type (values are
        converted by value); with ``with_metadata``, the tuple ``(array, info)``.

    Raises:
        TarvaneError: the file cannot be read or holds what the reader refuses (status 2), or
            there is not enough memory for it (status 9).
        ValueError: the path holds a NUL character.
    """
    values, fields = _core.read(_path(path))
    return (values, _volume_info(fields)) if with_metadata else values


def write(
    path: PathLike,
    array: np.ndarray,
    *,
    voxel_size: Optional[Tuple[float, float, float]] = None,
    dtype: Optional[Union[str, np.dtype, type]] = None,
    compression: Optional[str] = None,
) -> None:
    """Writes a 3D array as a volume file; the file appears only once it is complete.

    Args:
        path: ``.vxs`` for a vxs file, ``.tif`` or ``.tiff`` for a TIFF stack that ImageJ opens
            with its voxel size (letter case ignored). An existing file is replaced.
        array: an integer or floating-point array of shape (z, y, x); any memory order.
        voxel_size: voxel size (z, y, x) in micrometres. None: the file states none (a TIFF is
            labelled in pixels, a vxs file holds 1 x 1 x 1, its "unknown").
        dtype: the stored element type (a numpy dtype or its name, uint8 ... int64, float32 or
            float64). Default: the array's own; float16 arrays are stored as float32. Values
            are rounded to the nearest integer and clamped to an integer type's range; NaN
            becomes 0. 64-bit integers pass through float64, exact up to 2**53.
        compression: ``"none"``, ``"bzip2"`` (vxs only) or ``"zlib"``. Default: bzip2 for
            vxs, none for TIFF.

    Raises:
        TarvaneError: the file cannot be written as asked (status 3), e.g. a name with another
            extension, a missing folder, bzip2 for TIFF or an extent of 0.
        TypeError: the array holds neither integers nor floating-point numbers.
        ValueError: the array is not 3D, or dtype, compression or voxel_size is not one the files
            hold (each voxel size must be finite and above 0 as a float32), or the path holds a NUL.
    """
    array = np.asarray(array)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"write takes an integer or floating-point array, not {array.dtype}")
    if array.ndim != 3:
        raise ValueError(f"write takes a 3D array (z, y, x), not one of shape {array.shape}")
    if voxel_size is not None:
        voxel_size = _voxel_size(voxel_size)
    if dtype is not None:
        stored = np.dtype(dtype).name
    elif array.dtype == np.float16:
        stored = "float32"
    else:
        stored = array.dtype.name
    # float32 carries every value of the types that fit in it; the others go as float64.
    values = np.ascontiguousarray(array, dtype=np.float32 if np.can_cast(array.dtype, np.float32) else np.float64)
    _core.write(_path(path), values, voxel_size, stored, compression)

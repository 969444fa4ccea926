"""napari reader for vxs files and for the OME-Zarr images the package writes (the plugin manifest
is napari.yaml beside this file).

napari is not needed to import this module: the hook returns plain layer data tuples.
"""

from __future__ import annotations

import importlib.util
import os
from typing import Callable, List, Optional, Sequence, Tuple, Union

from ._volumes import read

LayerData = Tuple[object, dict, str]


def _paths(path) -> list:
    """napari hands over one path or a list of them."""
    return [path] if isinstance(path, (str, os.PathLike)) else list(path)


def _is_vxs(path) -> bool:
    return os.fspath(path).lower().endswith(".vxs") and not os.path.isdir(path)


def _is_zarr(path) -> bool:
    """A zarr group's folder (format 3 or 2), when the OME-Zarr reader is installed."""
    return (
        os.path.isdir(path)
        and any(os.path.isfile(os.path.join(path, f)) for f in ("zarr.json", ".zattrs"))
        and importlib.util.find_spec("ome_zarr") is not None
    )


def get_reader(path: Union[str, Sequence[str]]) -> Optional[Callable[..., List[LayerData]]]:
    """The reader for vxs files and OME-Zarr folders, or a list of them; None for anything else."""
    paths = _paths(path)
    if not paths or not all(_is_vxs(p) or _is_zarr(p) for p in paths):
        return None
    return read_layers


def _layer_name(path) -> str:
    name = os.path.basename(os.path.normpath(os.fspath(path)))
    for suffix in (".ome.zarr", ".zarr", ".vxs"):
        if name.lower().endswith(suffix):
            return name[: -len(suffix)]
    return name


def read_layers(path: Union[str, Sequence[str]]) -> List[LayerData]:
    """One image layer per file, scaled by its voxel size (z, y, x) and named after the file. An
    OME-Zarr image gives its full resolution as a dask array, read as napari shows it."""
    layers = []
    for p in _paths(path):
        if _is_vxs(p):
            values, info = read(p, with_metadata=True)
            voxel_size = info.voxel_size
        else:
            from ._ome_zarr import open_ome_zarr

            values, voxel_size = open_ome_zarr(p)
        layers.append((values, {"scale": voxel_size, "name": _layer_name(p)}, "image"))
    return layers

"""napari reader for vxs files (the plugin manifest is napari.yaml beside this file).

napari is not needed to import this module: the hook returns plain layer data tuples.
"""

from __future__ import annotations

import os
from typing import Callable, List, Optional, Sequence, Tuple, Union

from ._volumes import read

LayerData = Tuple[object, dict, str]


def _paths(path) -> list:
    """napari hands over one path or a list of them."""
    return [path] if isinstance(path, (str, os.PathLike)) else list(path)


def get_reader(path: Union[str, Sequence[str]]) -> Optional[Callable[..., List[LayerData]]]:
    """The reader for a vxs file or a list of them; None for anything else."""
    paths = _paths(path)
    if not paths or not all(os.fspath(p).lower().endswith(".vxs") for p in paths):
        return None
    return read_layers


def read_layers(path: Union[str, Sequence[str]]) -> List[LayerData]:
    """One image layer per file, scaled by its voxel size (z, y, x) and named after the file."""
    layers = []
    for p in _paths(path):
        values, info = read(p, with_metadata=True)
        name = os.path.splitext(os.path.basename(os.fspath(p)))[0]
        layers.append((values, {"scale": info.voxel_size, "name": name}, "image"))
    return layers

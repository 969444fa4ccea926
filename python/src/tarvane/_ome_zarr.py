"""OME-Zarr (NGFF) images in and out, through the zarr and ome-zarr packages."""

from __future__ import annotations

import os
import warnings
from typing import List, Optional, Tuple

import numpy as np

from ._volumes import _voxel_size


# Chunks along (z, y, x) of every level written.
CHUNKS = (64, 256, 256)
# The pyramid halves every axis while each stays at least this long.
SMALLEST_LEVEL_EXTENT = 16


def pyramid_factors(shape: Tuple[int, ...]) -> List[int]:
    """Factors 2, 4, ... of the levels below full resolution: as many as keep every axis at least
    SMALLEST_LEVEL_EXTENT long."""
    factors = []
    factor = 2
    while min(shape) // factor >= SMALLEST_LEVEL_EXTENT:
        factors.append(factor)
        factor *= 2
    return factors


def write_ome_zarr(path, image, *, voxel_size: Tuple[float, float, float] = (1.0, 1.0, 1.0),
                   origin: Tuple[float, float, float] = (0.0, 0.0, 0.0),
                   unit: Optional[str] = "micrometer", name: str = "fused") -> None:
    """Writes a volume (z, y, x) as an OME-Zarr image with a multiscale pyramid.

    Args:
        path: the image's folder, e.g. ``"fused.ome.zarr"``; an existing one is replaced.
        image: a numpy or dask array (a dask array is computed level by level on the current
            scheduler, so a cluster writes it without gathering it).
        voxel_size: voxel size (z, y, x) of the full resolution; each level halves every axis
            of the one above (mean of 2 x 2 x 2 voxels) and doubles its voxel size, as the
            levels' scale transformations say.
        origin: where the centre of voxel 0 lies (z, y, x, in the unit), the full resolution's
            translation; each level's adds the shift of its voxels' centres.
        unit: the unit of the axes (an NGFF unit name) or None.
        name: the image's name in its metadata.
    """
    import zarr

    with warnings.catch_warnings():
        # ome-zarr 0.14 and later build a deprecated Scaler as a default argument when this module
        # loads, whoever imports it; the pyramid here is made with scale_factors, not Scaler.
        warnings.filterwarnings("ignore", "Call to deprecated class Scaler", DeprecationWarning)
        from ome_zarr.writer import write_image

    if image.ndim != 3:
        raise ValueError(f"an OME-Zarr volume is (z, y, x): not of shape {image.shape}")
    voxel_size = _voxel_size(voxel_size)
    axes = ("z", "y", "x")
    group = zarr.open_group(os.fspath(path), mode="w")
    chunks = tuple(min(c, s) for c, s in zip(CHUNKS, image.shape))
    write_image(
        image,
        group,
        axes="zyx",
        scale_factors=[{a: f for a in axes} for f in pyramid_factors(image.shape)],
        method="local_mean",
        scale=dict(zip(axes, voxel_size)),
        axes_units={a: unit for a in axes} if unit else None,
        storage_options={"chunks": chunks},
        name=name,
    )
    _shift_translations(group, [float(o) for o in origin])


def _shift_translations(group, origin) -> None:
    """Adds origin (z, y, x) to every level's translation, which ome-zarr writes for a voxel 0 at 0."""
    attributes = group.attrs.asdict()
    # NGFF 0.5 keeps the multiscales under "ome", 0.4 at the top.
    multiscales = attributes.get("ome", attributes)["multiscales"]
    for multiscale in multiscales:
        for dataset in multiscale["datasets"]:
            transformations = dataset["coordinateTransformations"]
            translation = next((t for t in transformations if t["type"] == "translation"), None)
            if translation is None:
                translation = {"type": "translation", "translation": [0.0, 0.0, 0.0]}
                transformations.append(translation)
            translation["translation"] = [t + o for t, o in zip(translation["translation"], origin)]
    group.attrs.update(attributes)


def open_ome_zarr(path):
    """The full resolution of an OME-Zarr image as a dask array (z, y, x) and its voxel size
    (z, y, x) from its scale transformation; axes other than z, y and x must have extent 1."""
    from ome_zarr.io import parse_url
    from ome_zarr.reader import Reader

    location = parse_url(os.fspath(path))
    if location is None:
        raise FileNotFoundError(f"no OME-Zarr image at {path}")
    [node, *_] = Reader(location)()
    names = [a["name"] if isinstance(a, dict) else a for a in node.metadata["axes"]]
    data = node.data[0]
    scale = [1.0] * len(names)
    for transformation in node.metadata["coordinateTransformations"][0]:
        if transformation["type"] == "scale":
            scale = transformation["scale"]
    keep = [names.index(a) for a in ("z", "y", "x")] if set("zyx") <= set(names) else None
    if keep is None or any(data.shape[k] != 1 for k in range(len(names)) if k not in keep):
        raise ValueError(f"{path} is no 3D (z, y, x) image: axes {names}, shape {data.shape}")
    index = tuple(slice(None) if k in keep else 0 for k in range(len(names)))
    return data[index], tuple(float(scale[k]) for k in keep)


def read_ome_zarr(path):
    """The full resolution of an OME-Zarr image as a numpy array (z, y, x) and its voxel size."""
    data, voxel_size = open_ome_zarr(path)
    return np.asarray(data), voxel_size

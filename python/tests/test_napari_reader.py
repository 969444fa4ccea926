"""The napari reader hook, called as napari calls it (napari itself is not needed)."""

import importlib
import importlib.metadata

import numpy as np
import pytest

import tarvane
from tarvane._napari import get_reader


def test_vxs_files_open_as_image_layers_scaled_by_their_voxel_size(tmp_path):
    first, second = tmp_path / "first.vxs", tmp_path / "second.VXS"
    array = np.arange(60, dtype=np.uint16).reshape(3, 4, 5)
    tarvane.write(first, array, voxel_size=(2.0, 0.5, 0.25))
    tarvane.write(second, array[::-1], voxel_size=(1.0, 1.0, 1.0))

    reader = get_reader(str(first))
    assert callable(reader)
    [(data, metadata, kind)] = reader(str(first))
    np.testing.assert_array_equal(data, array)
    assert metadata == {"scale": (2.0, 0.5, 0.25), "name": "first"}
    assert kind == "image"

    paths = [str(first), str(second)]
    layers = get_reader(paths)(paths)
    assert [m["name"] for _, m, _ in layers] == ["first", "second"]
    np.testing.assert_array_equal(layers[1][0], array[::-1])


def test_the_ome_zarr_the_package_writes_opens_as_a_scaled_image_layer(tmp_path):
    path = tmp_path / "fused.ome.zarr"
    array = np.random.default_rng(3).random((20, 17, 18), dtype=np.float32)
    tarvane.write_ome_zarr(path, array, voxel_size=(2.0, 0.5, 0.25))
    vxs = tmp_path / "view.vxs"
    tarvane.write(vxs, array[:, ::-1], voxel_size=(1.0, 1.0, 1.0))

    paths = [str(path), str(vxs)]
    [(data, metadata, kind), (view, _, _)] = get_reader(paths)(paths)
    np.testing.assert_array_equal(np.asarray(data), array)
    assert metadata == {"scale": (2.0, 0.5, 0.25), "name": "fused"}
    assert kind == "image"
    np.testing.assert_array_equal(view, array[:, ::-1])
    # A folder that is no zarr group is left to other readers.
    assert get_reader(str(tmp_path)) is None


@pytest.mark.parametrize("path", ["volume.tif", ["a.vxs", "b.tif"], []])
def test_other_files_are_left_to_other_readers(path):
    assert get_reader(path) is None


def test_the_manifest_is_found_through_the_entry_point_and_names_the_hook():
    npe2 = pytest.importorskip("npe2")
    [entry] = [e for e in importlib.metadata.entry_points(group="napari.manifest") if e.name == "tarvane"]
    manifest = npe2.PluginManifest.from_distribution("tarvane")
    assert entry.value == "tarvane:napari.yaml"
    [reader] = manifest.contributions.readers
    assert "*.vxs" in reader.filename_patterns and "*.zarr" in reader.filename_patterns
    assert reader.accepts_directories
    [command] = [c for c in manifest.contributions.commands if c.id == reader.command]
    module, function = command.python_name.split(":")
    assert getattr(importlib.import_module(module), function) is get_reader

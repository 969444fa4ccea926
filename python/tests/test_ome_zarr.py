"""OME-Zarr written by the package, read back by the ome-zarr package's own reader."""

import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
from ome_zarr.io import parse_url
from ome_zarr.reader import Reader

import tarvane
from conftest import NUM_ITER


def read_with_ome_zarr(path):
    """(levels as numpy arrays, scale of each level, axis names) as the ome-zarr reader sees them."""
    [node, *_] = Reader(parse_url(str(path)))()
    scales = [
        next(t["scale"] for t in level if t["type"] == "scale")
        for level in node.metadata["coordinateTransformations"]
    ]
    names = [a["name"] for a in node.metadata["axes"]]
    return [np.asarray(level) for level in node.data], scales, names


def test_a_volume_reads_back_with_its_voxel_size_and_a_pyramid(tmp_path):
    path = tmp_path / "volume.ome.zarr"
    volume = np.random.default_rng(2).random((40, 36, 70), dtype=np.float32)  # (z, y, x)
    tarvane.write_ome_zarr(path, volume, voxel_size=(2.0, 0.5, 0.25))

    levels, scales, names = read_with_ome_zarr(path)
    assert names == ["z", "y", "x"]
    np.testing.assert_array_equal(levels[0], volume)
    # Each level halves every axis while all stay 16 or longer: 40 -> 20 -> (10 stops it).
    assert [level.shape for level in levels] == [(40, 36, 70), (20, 18, 35)]
    assert scales == [[2.0, 0.5, 0.25], [4.0, 1.0, 0.5]]
    # A level is the mean of 2 x 2 x 2 voxels of the one above.
    np.testing.assert_allclose(levels[1][3, 4, 5], volume[6:8, 8:10, 10:12].mean(dtype=np.float64), rtol=1e-6)

    values, voxel_size = tarvane.read_ome_zarr(path)
    np.testing.assert_array_equal(values, volume)
    assert voxel_size == (2.0, 0.5, 0.25)


@pytest.mark.parametrize(
    "views_as, voxel_size, expected, warns",
    [
        ("files", None, [1.0, 1.0, 1.0], False),
        ("files", (0.8, 0.5, 0.4), [0.4, 0.5, 0.4], False),
        ("arrays", None, [1.0, 1.0, 1.0], True),
        ("arrays", (0.8, 0.5, 0.4), [0.4, 0.5, 0.4], False),
    ],
    ids=["view0_file", "given", "unknown", "given_for_arrays"],
)
def test_fuse_writes_its_result_with_view0s_voxel_size_and_z_as_deep_as_x(
    demo, tmp_path, views_as, voxel_size, expected, warns
):
    # The demo's view 0 file has a voxel size of (2, 1, 1); its z scale is 2: the frame's z step is
    # as long as view 0's x step. Arrays carry none: the result is then in its own voxels, without
    # a unit, with a warning.
    views = demo.views if views_as == "files" else [tarvane.read(v) for v in demo.views]
    out = tmp_path / "fused.ome.zarr"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fused = tarvane.fuse(
            views, demo.psfs, demo.matrices, convention="A", num_iter=NUM_ITER, progress=False,
            out=out, voxel_size=voxel_size,
        )
    unknown = [w for w in caught if "no voxel size is known" in str(w.message)]
    assert [(w.category, w.filename) for w in unknown] == ([(UserWarning, __file__)] if warns else [])
    levels, scales, _ = read_with_ome_zarr(out)
    np.testing.assert_array_equal(levels[0], fused)
    assert scales[0] == pytest.approx(expected)
    [node, *_] = Reader(parse_url(str(out)))()
    units = [a.get("unit") for a in node.metadata["axes"]]
    assert units == ([None] * 3 if warns else ["micrometer"] * 3)


@pytest.mark.parametrize(
    "image",
    ["np.ones((20, 18, 17), np.float32)", "dask.array.ones((20, 18, 17), np.float32, chunks=10)"],
    ids=["numpy", "dask"],
)
def test_a_plain_write_and_read_back_raise_no_warning(tmp_path, image):
    # A fresh interpreter, since the packages warn once, when first imported; every warning an error.
    script = textwrap.dedent(
        f"""
        import dask.array, numpy as np, tarvane
        tarvane.write_ome_zarr({str(tmp_path / "image.ome.zarr")!r}, {image})
        tarvane.read_ome_zarr({str(tmp_path / "image.ome.zarr")!r})
        """
    )
    done = subprocess.run([sys.executable, "-W", "error", "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_a_folder_that_is_no_ome_zarr_image_is_refused(tmp_path):
    with pytest.raises(FileNotFoundError):
        tarvane.read_ome_zarr(tmp_path)


def test_a_coarser_result_is_the_programs_and_labelled_with_its_voxel(demo, tmp_path):
    # The demo's view 0 is 1 x 1 x 2 um: its frame's voxels are 1 um cubes, 2 um ones halve it.
    from conftest import parameter_file, run_program

    settings = f'numIter="{NUM_ITER}" lambdaTV="0.0001" imBackground="100"'
    run_program("tarvane", parameter_file(demo.folder / "parameters.xml", tmp_path / "coarse.xml", settings,
                                          f'<output file="{tmp_path / "coarse.tif"}" voxelSize="2"/>'))
    out = tmp_path / "coarse.ome.zarr"
    fused = tarvane.fuse(demo.views, demo.psfs, demo.matrices, convention="A", num_iter=NUM_ITER, progress=False,
                         out=out, output_voxel_size=2)
    np.testing.assert_array_equal(fused, tarvane.read(tmp_path / "coarse.tif"))
    assert fused.shape == (24, 18, 24)
    _, scales, _ = read_with_ome_zarr(out)
    assert scales[0] == pytest.approx([2.0, 2.0, 2.0])


@pytest.mark.parametrize(
    "views_as, voxel_size, output_voxel_size, error, message",
    [
        ("files", None, 0.0, ValueError, "output_voxel_size must be None or a finite number"),
        ("files", None, float("nan"), ValueError, "output_voxel_size must be None or a finite number"),
        ("files", None, 0.5, tarvane.TarvaneError, "is finer than the output frame's own voxel of 1"),
        ("arrays", None, 2.0, tarvane.TarvaneError, "needs view 0's voxel size in micrometres"),
    ],
    ids=["zero", "nan", "finer", "unknown_view0"],
)
def test_coarser_results_that_cannot_work_are_refused(demo, views_as, voxel_size, output_voxel_size, error, message):
    views = demo.views if views_as == "files" else [tarvane.read(v) for v in demo.views]
    with pytest.raises(error, match=message):
        tarvane.fuse(views, demo.psfs, demo.matrices, convention="A", num_iter=1, progress=False,
                     voxel_size=voxel_size, output_voxel_size=output_voxel_size)


def test_a_z_spacing_that_contradicts_the_z_scale_is_warned(demo):
    # View 0 given as 0.4 x 0.4 x 2 um (z, y, x: 2, 0.4, 0.4) where its matrix scales z by 2, not 5.
    with pytest.warns(RuntimeWarning, match="are 5 times as deep as wide, but its matrix scales z by 2"):
        tarvane.fuse(demo.views, demo.psfs, demo.matrices, convention="A", num_iter=1, progress=False,
                     voxel_size=(2.0, 0.4, 0.4))

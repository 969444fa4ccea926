"""tarvane.fuse_dataset against the tarvane program on the demo's BigStitcher project: the same
values for every (time point, channel), as one (t, c, z, y, x) array and OME-Zarr image."""

import numpy as np
import pytest

import tarvane

from conftest import run_program


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    folder = tmp_path_factory.mktemp("project")
    run_program("tarvane_demo_data", folder, 32, "--bigstitcher")
    fusion = (folder / "fusion.xml").read_text().replace('numIter="40"', 'numIter="2"')
    (folder / "fusion.xml").write_text(fusion)
    run_program("tarvane", folder / "fusion.xml")
    return folder


def test_every_pair_equals_the_programs_result(project, tmp_path):
    fused = tarvane.fuse_dataset(project / "dataset.xml", num_iter=2, progress=False, out=tmp_path / "f.ome.zarr")
    assert fused.shape == (2, 2, 32, 32, 32)
    for t in range(2):
        for c in range(2):
            np.testing.assert_array_equal(fused[t, c], tarvane.read(project / f"fused_t{t}_c{c}.tif"))
    import zarr

    group = zarr.open_group(str(tmp_path / "f.ome.zarr"), mode="r")
    multiscale = group.attrs["ome"]["multiscales"][0]
    assert [axis["name"] for axis in multiscale["axes"]] == ["t", "c", "z", "y", "x"]
    full = multiscale["datasets"][0]
    assert full["coordinateTransformations"][0]["scale"] == [1.0, 1.0, 1.0, 1.0, 1.0]
    written = group[full["path"]]
    assert written.shape == (2, 2, 32, 32, 32)
    np.testing.assert_array_equal(written[1, 0], fused[1, 0])


def test_a_selection_and_a_refusal(project):
    one = tarvane.fuse_dataset(project / "dataset.xml", timepoints="1", channels=0, num_iter=2, progress=False)
    assert one.shape == (1, 1, 32, 32, 32)
    np.testing.assert_array_equal(one[0, 0], tarvane.read(project / "fused_t1_c0.tif"))
    with pytest.raises(tarvane.TarvaneError, match="time point 5 is not in") as refused:
        tarvane.fuse_dataset(project / "dataset.xml", timepoints="5", progress=False)
    assert refused.value.status == 255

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


def test_fused_illuminations_equal_the_programs_result(project, tmp_path):
    # The demo's two channels as two illuminations of one channel: each angle one view, the mean
    # of both images, in Python as in the program.
    xml = (project / "dataset.xml").read_text()
    xml = xml.replace("Ch{c}", "Ch{i}").replace("<layoutIlluminations>0", "<layoutIlluminations>1").replace(
        "<illumination>0</illumination>\n          <channel>1</channel>",
        "<illumination>1</illumination>\n          <channel>0</channel>",
    )
    xml = xml.replace(
        '<Attributes name="illumination"><Illumination><id>0</id><name>0</name></Illumination></Attributes>',
        '<Attributes name="illumination"><Illumination><id>0</id><name>488</name></Illumination>'
        "<Illumination><id>1</id><name>561</name></Illumination></Attributes>",
    )
    assert xml.count("<illumination>1</illumination>") == 4
    for image in project.glob("*.tif"):
        (tmp_path / image.name).write_bytes(image.read_bytes())
    (tmp_path / "dataset.xml").write_text(xml)
    (tmp_path / "fusion.xml").write_text(
        '<?xml version="1.0"?>\n<document>\n  <dataset file="dataset.xml" timepoints="1" illuminations="fuse"/>\n'
        '  <deconvolution numIter="2"/>\n  <output file="illuminations.tif"/>\n</document>\n'
    )
    run_program("tarvane", tmp_path / "fusion.xml")
    fused = tarvane.fuse_dataset(tmp_path / "dataset.xml", timepoints="1", illuminations="fuse", num_iter=2, progress=False)
    assert fused.shape == (1, 1, 32, 32, 32)
    np.testing.assert_array_equal(fused[0, 0], tarvane.read(tmp_path / "illuminations.tif"))

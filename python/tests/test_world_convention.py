"""convention="xyz" (the parameter file's affine), view-frame PSFs and the union frame against the
tarvane program on the same inputs."""

import re

import numpy as np
import pytest

from ome_zarr.io import parse_url
from ome_zarr.reader import Reader

import tarvane
from conftest import NUM_ITER, parameter_file, run_program

SETTINGS = dict(num_iter=NUM_ITER, lambda_tv=1e-4, background=100, progress=False)


def world_matrix(A, origin):
    """affine (3 x 4, x y z, 0-based, into the world) of a view whose A maps it into a frame whose
    voxel 0 lies at world `origin`: A acts on 1-based (y, x, z), so in x, y, z order p + 1 =
    L (v + 1) + t, i.e. p = L v + (L 1 + t - 1), and world = p + origin."""
    A = np.asarray(A, dtype=np.float64).reshape(4, 4)
    xyz = [1, 0, 2]
    L = A[np.ix_(xyz, xyz)]
    t = A[xyz, 3]
    return np.column_stack([L, L.sum(axis=1) + t - 1 + np.asarray(origin, dtype=np.float64)])


@pytest.mark.parametrize("origin", [(0.0, 0.0, 0.0), (5.0, -3.0, 7.0)])
def test_affine_matrices_fuse_as_the_program_does_with_A(demo, origin):
    affines = [world_matrix(A, origin) for A in demo.matrices]
    fused = tarvane.fuse(demo.views, demo.psfs, affines, convention="xyz", **SETTINGS)
    np.testing.assert_array_equal(fused, demo.fused)


def affine_parameter_file(folder, name, affines, frame):
    """The demo's parameter file with affine attributes and a float32 output element of the frame."""
    demo_file = folder / "parameters.xml"
    text = demo_file.read_text()
    for A, affine in zip(re.findall(r'A="[^"]*"', text), affines):
        text = text.replace(A, 'affine="' + " ".join(f"{v:g}" for v in np.ravel(affine)) + '"', 1)
    demo_file_affine = folder / f"{name}_source.xml"
    demo_file_affine.write_text(text)
    return parameter_file(
        demo_file_affine, folder / f"{name}.xml",
        f'numIter="{NUM_ITER}" lambdaTV="0.0001" imBackground="100"' + (' psfFrame="view"' if "view" in name else ""),
        f'<output file="{name}.vxs" type="float32" frame="{frame}"/>',
    )


@pytest.mark.parametrize(
    "psf_frame, frame, shift",
    [("view", "view0", 0.0), ("output", "union", 3.0)],
    ids=["psfs_in_view_frames", "union_frame"],
)
def test_view_frame_psfs_and_the_union_frame_as_the_program(tmp_path, psf_frame, frame, shift):
    folder = tmp_path / "demo"
    options = ["--psf-frame", "view"] if psf_frame == "view" else []
    run_program("tarvane_demo_data", folder, 48, 36, *options)
    A = [[float(v) for v in m.split()] for m in re.findall(r'A="([^"]*)"', (folder / "parameters.xml").read_text())]
    affines = [world_matrix(a, (0.0, 0.0, 0.0)) for a in A]
    affines[1][0, 3] += shift  # view 1 reaches beyond view 0 along x: the union frame is wider
    name = f"{psf_frame}_{frame}"
    run_program("tarvane", affine_parameter_file(folder, name, affines, frame))
    program = tarvane.read(folder / f"{name}.vxs")

    views = [folder / f"view{i}.vxs" for i in range(4)]
    psfs = [folder / f"psf{i}.vxs" for i in range(4)]
    fused = tarvane.fuse(views, psfs, affines, convention="xyz", psf_frame=psf_frame, frame=frame, **SETTINGS)
    assert fused.shape == program.shape
    if frame == "union":
        assert fused.shape[2] > 48
    np.testing.assert_array_equal(fused, program)


SOURCE = (np.arange(3 * 4 * 5).reshape(3, 4, 5) * 3 + 1).astype(np.float32)  # (z, y, x)


def shifted_source():
    out = np.zeros((6, 5, 7), np.float32)
    out[3:6, 1:5, 2:7] = SOURCE
    return out


@pytest.mark.parametrize(
    "affine, shape, expected",
    [
        # world (x, y, z) = voxel (x, y, z) + (2, 1, 3)
        ([[1, 0, 0, 2], [0, 1, 0, 1], [0, 0, 1, 3]], (6, 5, 7), shifted_source()),
        # shifted back by one along x and into a smaller array: cut at the edges
        ([[1, 0, 0, -1], [0, 1, 0, 0], [0, 0, 1, 0]], (2, 4, 3), SOURCE[:2, :, 1:4]),
        # x and y exchanged
        ([[0, 1, 0, 0], [1, 0, 0, 0], [0, 0, 1, 0]], (3, 5, 4), SOURCE.transpose(0, 2, 1)),
    ],
    ids=["shift", "cut", "xy_exchange"],
)
def test_warp_with_affine_maps_voxels_to_world_positions(affine, shape, expected):
    np.testing.assert_array_equal(tarvane.warp(SOURCE, affine, shape, convention="xyz"), expected)


def test_the_output_voxel_size_follows_view0s_affine(demo, tmp_path):
    # View 0's affine stretches z by 2 and keeps x and y: the frame's voxels are view 0's x and y
    # spacing, and along z as deep as its x.
    from test_ome_zarr import read_with_ome_zarr

    affines = [world_matrix(A, (0.0, 0.0, 0.0)) for A in demo.matrices]
    out = tmp_path / "fused.ome.zarr"
    tarvane.fuse(demo.views, demo.psfs, affines, convention="xyz", out=out, voxel_size=(0.8, 0.5, 0.4), **SETTINGS)
    _, scales, _ = read_with_ome_zarr(out)
    assert scales[0] == pytest.approx([0.4, 0.5, 0.4])


@pytest.mark.parametrize("origin", [(0.0, 0.0, 0.0), (5.0, -3.0, 7.0)])
def test_the_result_records_where_its_voxel_0_lies_in_the_world(demo, tmp_path, origin):
    # world_matrix puts the frame's voxel 0 at world `origin` (x, y, z). The frame's voxels are
    # 0.4 x 0.5 x 0.4 (z, y, x) here; each pyramid level's voxel 0 is the mean of the first 2^k
    # voxels along every axis, centred (2^k - 1) / 2 voxels further on.
    affines = [world_matrix(A, origin) for A in demo.matrices]
    out = tmp_path / "fused.ome.zarr"
    tarvane.fuse(demo.views, demo.psfs, affines, convention="xyz", out=out, voxel_size=(0.8, 0.5, 0.4), **SETTINGS)
    [node, *_] = Reader(parse_url(str(out)))()
    voxel = np.array([0.4, 0.5, 0.4])
    start = np.array(origin[::-1]) * voxel
    for k, level in enumerate(node.metadata["coordinateTransformations"]):
        translation = next(t["translation"] for t in level if t["type"] == "translation")
        np.testing.assert_allclose(translation, start + (2**k - 1) / 2 * voxel, err_msg=f"level {k}")

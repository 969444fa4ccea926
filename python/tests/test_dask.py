"""tarvane.dask.fuse on a local Dask cluster against tarvane_slabs."""

import numpy as np
import pytest
from distributed import Client, LocalCluster

import tarvane
import tarvane.dask
from conftest import BLOCK_Z_SIZE, FRAME, NUM_ITER, OVERLAP, parameter_file, run_program
from test_world_convention import world_matrix

# The claims of tarvane_slabs' slabs for the 48 planes of the frame, 32-plane slabs with an overlap
# of 10 planes on either side: 12 planes each.
SLAB_CLAIMS = (12, 12, 12, 12)


@pytest.fixture(scope="module")
def client():
    # Two worker processes of one thread each: every task runs in a process of its own, as on a
    # cluster, with the views and weights sent between processes.
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as client:
            yield client


@pytest.mark.parametrize("convention", ["A", "xyz"])
def test_the_slab_graph_on_two_workers_equals_tarvane_slabs_bit_for_bit(demo, client, tmp_path, convention):
    affines = demo.matrices if convention == "A" else [world_matrix(A, (0.0, 0.0, 0.0)) for A in demo.matrices]
    fused = tarvane.dask.fuse(
        demo.views, demo.psfs, affines, convention=convention, block_z_size=BLOCK_Z_SIZE, num_iter=NUM_ITER,
        overlap=OVERLAP, guard=0, out=tmp_path / "fused.ome.zarr",
    )
    assert fused.shape == FRAME
    values = fused.compute()
    assert values.dtype == np.float32
    np.testing.assert_array_equal(values, demo.fused_in_slabs)
    # The slabs' seams make it another result than the whole-volume fusion.
    assert not np.array_equal(values, demo.fused)


def test_the_update_and_back_projector_reach_the_slabs_as_in_tarvane_slabs(demo, client, tmp_path):
    settings = tmp_path / "settings.xml"
    parameter_file(demo.folder / "parameters.xml", settings,
                   f'update="sequential" backProjector="wiener-butterworth" numIter="2" lambdaTV="0.0001" '
                   f'imBackground="100" blockZsize="{BLOCK_Z_SIZE}" overlap="{OVERLAP}" guard="0"',
                   f'<output file="{tmp_path}/slabs.vxs" type="float32"/>')
    run_program("tarvane_slabs", settings)
    fused = tarvane.dask.fuse(
        demo.views, demo.psfs, demo.matrices, convention="A", block_z_size=BLOCK_Z_SIZE, num_iter=2,
        update="sequential", back_projector="wiener-butterworth", overlap=OVERLAP, guard=0,
    )
    np.testing.assert_array_equal(fused.compute(), tarvane.read(tmp_path / "slabs.vxs"))


def test_without_out_the_result_is_a_dask_array_of_one_chunk_per_slab(demo, client):
    fused = tarvane.dask.fuse(
        demo.views, demo.psfs, demo.matrices, convention="A", block_z_size=BLOCK_Z_SIZE, num_iter=NUM_ITER,
        overlap=OVERLAP, guard=0,
    )
    assert fused.chunks[0] == SLAB_CLAIMS
    assert fused.dtype == np.float32 and fused.shape == FRAME


@pytest.mark.parametrize(
    "environment, threads",
    [({}, 1), ({"OMP_NUM_THREADS": "3"}, 3)],
    ids=["dask_default", "worker_environment"],
)
def test_tasks_run_the_threads_their_worker_process_allows(environment, threads):
    # Dask's worker processes start with OMP_NUM_THREADS=1 unless the cluster sets it.
    cluster = LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0", env=environment)
    with cluster:
        with Client(cluster) as client:
            assert list(client.run(tarvane.thread_count).values()) == [threads]


@pytest.mark.parametrize(
    "block_z_size, overlap, error, message",
    [
        (0, "auto", ValueError, "block_z_size must be a whole number above 0"),
        (2.5, "auto", ValueError, "block_z_size must be a whole number above 0"),
        (32, "wide", ValueError, 'overlap must be "auto" or a whole number of planes'),
        (32, -1, ValueError, 'overlap must be "auto" or a whole number of planes'),
        # 16 planes leave none to claim beside the default overlap of 30 on either side.
        (16, "auto", tarvane.TarvaneError, r"ERROR: chunksize \(-44\) is negative"),
    ],
)
def test_slabs_that_leave_no_planes_to_claim_are_refused(demo, block_z_size, overlap, error, message):
    with pytest.raises(error, match=message):
        tarvane.dask.fuse(demo.views, demo.psfs, demo.matrices, convention="A", block_z_size=block_z_size,
                          overlap=overlap)


def test_an_automatic_iteration_count_is_refused_for_slabs(demo):
    with pytest.raises(ValueError, match="num_iter='auto' needs the whole frame in one run"):
        tarvane.dask.fuse(demo.views, demo.psfs, demo.matrices, convention="A", block_z_size=BLOCK_Z_SIZE,
                          num_iter="auto")


def test_a_coarser_result_from_slabs_is_labelled_with_its_voxel(demo, client, tmp_path):
    # The demo's 1 um frame in 2 um voxels: 24 planes, one slab of 32.
    fused = tarvane.dask.fuse(
        demo.views, demo.psfs, demo.matrices, convention="A", block_z_size=BLOCK_Z_SIZE, num_iter=NUM_ITER,
        overlap=OVERLAP, guard=0, out=tmp_path / "coarse.ome.zarr", output_voxel_size=2,
    )
    assert fused.shape == (24, 18, 24)
    _, voxel_size = tarvane.read_ome_zarr(tmp_path / "coarse.ome.zarr")
    assert voxel_size == pytest.approx((2.0, 2.0, 2.0))
    whole = tarvane.fuse(demo.views, demo.psfs, demo.matrices, convention="A", num_iter=NUM_ITER, progress=False,
                         overlap=OVERLAP, guard=0, output_voxel_size=2)
    np.testing.assert_allclose(fused.compute(), whole, rtol=1e-3, atol=1e-3 * float(whole.max()))

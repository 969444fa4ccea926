"""tarvane.fuse and its steps against the tarvane program and against direct index arithmetic."""

import numpy as np
import pytest
import zarr

import tarvane
from conftest import FRAME, NUM_ITER, parameter_file, run_program

SETTINGS = dict(num_iter=NUM_ITER, lambda_tv=1e-4, background=100, progress=False)


def as_uint16_arrays(paths):
    return [tarvane.read(p).astype(np.uint16) for p in paths]


def as_ome_zarr_paths(paths, folder):
    out = []
    for p in paths:
        out.append(folder / f"{p.stem}.ome.zarr")
        tarvane.write_ome_zarr(out[-1], tarvane.read(p).astype(np.uint16), voxel_size=(2.0, 1.0, 1.0))
    return out


def as_zarr_arrays(paths, folder):
    arrays = []
    for p in paths:
        values = tarvane.read(p)
        array = zarr.create_array(folder / f"{p.stem}.zarr", shape=values.shape, chunks=(8, 16, 16), dtype="uint16")
        array[:] = values.astype(np.uint16)
        arrays.append(array)
    return arrays


@pytest.mark.parametrize(
    "views_as",
    [
        lambda paths, folder: paths,
        lambda paths, folder: as_uint16_arrays(paths),
        as_ome_zarr_paths,
        as_zarr_arrays,
    ],
    ids=["vxs_files", "uint16_arrays", "ome_zarr_paths", "zarr_arrays"],
)
def test_fuse_equals_the_program_bit_for_bit(demo, tmp_path, views_as):
    views = views_as(demo.views, tmp_path)
    fused = tarvane.fuse(views, demo.psfs, demo.matrices, convention="A", **SETTINGS)
    assert fused.dtype == np.float32 and fused.shape == FRAME
    np.testing.assert_array_equal(fused, demo.fused)


@pytest.mark.parametrize(
    "keywords, attributes",
    [
        (dict(update="sequential", num_iter=3), 'update="sequential" numIter="3"'),
        (dict(back_projector="wiener-butterworth", num_iter=3), 'backProjector="wiener-butterworth" numIter="3"'),
        (dict(update="sequential", back_projector="wiener-butterworth", num_iter="auto"),
         'update="sequential" backProjector="wiener-butterworth" numIter="auto"'),
        (dict(update="sequential", back_projector="wiener-butterworth"),
         'update="sequential" backProjector="wiener-butterworth"'),
    ],
    ids=["sequential", "wiener_butterworth", "auto", "default_iterations"],
)
def test_fuse_takes_the_update_back_projector_and_iterations_of_the_program(demo, tmp_path, keywords, attributes):
    settings = tmp_path / "settings.xml"
    parameter_file(demo.folder / "parameters.xml", settings,
                   f'{attributes} lambdaTV="0.0001" imBackground="100" saveAsUINT16="0"',
                   f'<output file="{tmp_path}/program.tif" type="float32"/>')
    run_program("tarvane", settings)
    fused = tarvane.fuse(demo.views, demo.psfs, demo.matrices, convention="A", lambda_tv=1e-4, background=100,
                         progress=False, **keywords)
    np.testing.assert_array_equal(fused, tarvane.read(tmp_path / "program.tif"))
    assert not np.array_equal(fused, demo.fused)


@pytest.mark.parametrize("weights", [True, False], ids=["weighted", "unweighted"])
def test_fuse_is_its_steps_in_turn(demo, weights):
    # The program's steps by hand: weights of each view with the frame's z scale 2, each view
    # (cubic) and weight array (linear) warped into the frame, then the deconvolution.
    views = [tarvane.read(p) for p in demo.views]
    psfs = [tarvane.read(p) for p in demo.psfs]
    warped = [tarvane.warp(v, A, FRAME, convention="A") for v, A in zip(views, demo.matrices)]
    warped_weights = None
    if weights:
        warped_weights = [
            tarvane.warp(tarvane.contrast_weights(v, z_scale=2.0), A, FRAME, interpolation="linear", convention="A")
            for v, A in zip(views, demo.matrices)
        ]
    stepwise = tarvane.deconvolve(warped, psfs, warped_weights, **SETTINGS)
    fused = tarvane.fuse(views, psfs, demo.matrices, convention="A", weights=weights, **SETTINGS)
    np.testing.assert_array_equal(stepwise, fused)
    if weights:
        np.testing.assert_array_equal(fused, demo.fused)
    else:
        assert not np.array_equal(fused, demo.fused)


def shifted(volume, shape, shift_zyx):
    out = np.zeros(shape, np.float32)
    dz, dy, dx = shift_zyx
    z, y, x = volume.shape
    out[dz : dz + z, dy : dy + y, dx : dx + x] = volume
    return out


def xy_exchanged(volume, shape):
    out = np.zeros(shape, np.float32)
    t = volume.transpose(0, 2, 1)
    out[: t.shape[0], : t.shape[1], : t.shape[2]] = t
    return out


SOURCE = (np.arange(3 * 4 * 5).reshape(3, 4, 5) * 3 + 1).astype(np.uint16)  # (z, y, x)


@pytest.mark.parametrize(
    "A, shape, expected",
    [
        # Rows act on (y + 1, x + 1, z + 1): y moves by 1, x by 2, z by 3.
        ([1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1], (6, 5, 7), shifted(SOURCE, (6, 5, 7), (3, 1, 2))),
        # y' = x and x' = y.
        ([0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1], (3, 5, 5), xy_exchanged(SOURCE, (3, 5, 5))),
    ],
    ids=["shift", "xy_exchange"],
)
@pytest.mark.parametrize("interpolation", ["cubic", "linear"])
def test_warp_takes_z_y_x_arrays_and_the_parameter_file_matrix(A, shape, expected, interpolation):
    warped = tarvane.warp(SOURCE, np.reshape(A, (4, 4)), shape, interpolation=interpolation, convention="A")
    np.testing.assert_array_equal(warped, expected)


def test_contrast_weights_lie_between_the_threshold_and_one(demo):
    view = tarvane.read(demo.views[1])
    weights = tarvane.contrast_weights(view, z_scale=2.0, threshold=0.25)
    assert weights.shape == view.shape and weights.dtype == np.float32
    assert weights.min() >= 0.25 and weights.max() <= 1.0
    assert weights.max() > weights.min()


def small_problem(psf1=None, A1=None):
    rng = np.random.default_rng(1)
    views = [rng.integers(100, 200, (8, 16, 16)).astype(np.uint16) for _ in range(2)]
    psf = np.zeros((3, 3, 3), np.float32)
    psf[1, 1, 1] = 1.0
    identity = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1]
    return views, [psf, psf if psf1 is None else psf1], [identity, identity if A1 is None else A1]


NEGATIVE_PSF = np.zeros((3, 3, 3), np.float32)
NEGATIVE_PSF[1, 1, 1] = -1.0


@pytest.mark.parametrize(
    "problem, status, message",
    [
        (small_problem(psf1=NEGATIVE_PSF), 3, "ERROR: PSF of view 1 sums to -1; a PSF must sum to a positive number"),
        (
            small_problem(A1=[1, 0, 0, 500, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1]),
            255,
            "ERROR: view 1 covers 0 % of the output frame through its matrix A, less than 1 %",
        ),
        (small_problem(A1=[1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1]), 2, "ERROR: affine_3d_inverse"),
    ],
    ids=["negative_psf", "view_outside", "singular_matrix"],
)
def test_refusals_raise_with_the_program_line_and_status(problem, status, message):
    views, psfs, matrices = problem
    with pytest.raises(tarvane.TarvaneError) as raised:
        tarvane.fuse(views, psfs, matrices, convention="A", **SETTINGS)
    assert str(raised.value).startswith(message)
    assert raised.value.status == status
    # A failure leaves nothing behind that would fail the next call.
    views, psfs, matrices = small_problem()
    fused = tarvane.fuse(views, psfs, matrices, convention="A", **SETTINGS)
    assert np.isfinite(fused).all() and fused.max() > 0


@pytest.mark.parametrize(
    "change, error",
    [
        ({"num_iter": -1}, ValueError),
        ({"num_iter": 2.5}, ValueError),
        ({"num_iter": "Auto"}, ValueError),
        ({"update": "parallel"}, ValueError),
        ({"back_projector": "wiener"}, ValueError),
        ({"lambda_tv": 0.2}, ValueError),
        ({"threshold": 1.5}, ValueError),
        ({"background": float("nan")}, ValueError),
        ({"convention": "zyx"}, ValueError),
        ({"frame": "view1"}, ValueError),
        ({"affines": [np.eye(3)] * 2}, ValueError),
        ({"psfs": []}, ValueError),
        ({"views": [np.zeros((16, 16))] * 2}, ValueError),
        ({"views": [np.zeros((8, 16, 16), bool)] * 2}, TypeError),
    ],
    ids=[
        "negative_iterations", "fractional_iterations", "misspelt_auto", "unknown_update", "unknown_back_projector",
        "lambda_tv_beyond_bound", "threshold_above_one",
        "nan_background", "unknown_convention", "unknown_frame", "3x3_affines", "no_psfs", "2d_views", "bool_views",
    ],
)
def test_arguments_the_fusion_cannot_take_are_refused(change, error):
    views, psfs, matrices = small_problem()
    arguments = dict(views=views, psfs=psfs, affines=matrices, convention="A", **SETTINGS)
    arguments.update(change)
    with pytest.raises(error):
        tarvane.fuse(**arguments)


def test_a_warp_into_a_smaller_shape_is_refused():
    with pytest.raises(ValueError, match="at least as large"):
        tarvane.warp(SOURCE, np.eye(4), (3, 4, 4), convention="A")


def test_progress_reports_every_step(demo, capsys):
    views, psfs, matrices = small_problem()
    tarvane.fuse(views, psfs, matrices, convention="A", num_iter=1)
    shown = capsys.readouterr().err
    for task in ("Weights", "Warps", "Deconvolution"):
        assert f"{task}: 100%" in shown

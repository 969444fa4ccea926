"""tarvane.read / read_info / write against numpy and against independent readers of the files."""

import os
import pickle
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import tifffile

import tarvane

SHAPE = (3, 4, 5)  # (z, y, x): every axis a different length, so a swapped axis cannot pass


def distinct_values(dtype, shape=SHAPE):
    """Values that every element type tested holds exactly, each voxel its own."""
    return (np.arange(np.prod(shape)).reshape(shape) * 7 + 1).astype(dtype)


@pytest.mark.parametrize("suffix", [".vxs", ".tif", ".TIFF"])
@pytest.mark.parametrize("dtype", ["float32", "uint16", "int32"])
def test_write_then_read_gives_the_values_and_keeps_the_type(tmp_path, suffix, dtype):
    path = tmp_path / f"volume{suffix}"
    array = distinct_values(dtype)
    tarvane.write(path, array)

    values, info = tarvane.read(path, with_metadata=True)
    assert values.dtype == np.float32 and values.shape == SHAPE
    np.testing.assert_array_equal(values, array.astype(np.float64))
    assert info == tarvane.read_info(path)
    assert (info.shape, info.dtype) == (SHAPE, dtype)
    assert info.format == ("vxs" if suffix == ".vxs" else "tiff")


@pytest.mark.parametrize("suffix", [".vxs", ".tif"])
def test_voxel_size_is_kept_in_z_y_x_order(tmp_path, suffix):
    path = tmp_path / f"volume{suffix}"
    tarvane.write(path, distinct_values(np.float32), voxel_size=(2.5, 0.4, 0.125))
    assert tarvane.read_info(path).voxel_size == (2.5, 0.4, 0.125)


@pytest.mark.parametrize(
    "suffix, voxel_size, stated, unit",
    [
        (".tif", (2.5, 0.4, 0.125), True, "micron"),
        (".tif", None, False, "pixel"),
        (".vxs", (2.5, 0.4, 0.125), True, None),
        # vxs stores 1 x 1 x 1 where no size is given: read back, it states none.
        (".vxs", None, False, None),
    ],
    ids=["tif_given", "tif_none", "vxs_given", "vxs_none"],
)
def test_a_file_states_its_voxel_size_only_when_given_one(tmp_path, suffix, voxel_size, stated, unit):
    path = tmp_path / f"volume{suffix}"
    tarvane.write(path, distinct_values(np.float32), voxel_size=voxel_size)
    info = tarvane.read_info(path)
    assert info.voxel_size_stated == stated
    assert info.voxel_size == (voxel_size or (1.0, 1.0, 1.0))
    if unit:
        with tifffile.TiffFile(path) as tif:
            assert tif.imagej_metadata["unit"] == unit


def test_tiff_pages_are_z_planes_with_rows_along_y(tmp_path):
    path = tmp_path / "volume.tif"
    array = distinct_values(np.uint16)
    tarvane.write(path, array, voxel_size=(3.0, 1.0, 1.0))
    with tifffile.TiffFile(path) as tif:
        assert len(tif.pages) == SHAPE[0]
        for z, page in enumerate(tif.pages):
            np.testing.assert_array_equal(page.asarray(), array[z])
        assert tif.imagej_metadata["spacing"] == 3.0


def test_vxs_header_holds_x_y_z_extents_and_voxel_sizes(tmp_path):
    path = tmp_path / "volume.vxs"
    tarvane.write(path, distinct_values(np.float32), voxel_size=(2.5, 0.5, 0.25), compression="none")
    header = path.read_bytes()[:43]
    # Little-endian: five uint32 extents (x, y, z, c, t) from byte 1, five float32 voxel sizes
    # from byte 21, the element code at byte 41 (8: float32), the compression code at 42.
    assert struct.unpack_from("<5I", header, 1) == (5, 4, 3, 1, 1)
    assert struct.unpack_from("<3f", header, 21) == (0.25, 0.5, 2.5)
    assert header[41:43] == bytes([8, 0])


@pytest.mark.parametrize("suffix", [".vxs", ".tif"])
@pytest.mark.parametrize("compression", ["none", "zlib"])
def test_compression_asked_for_reads_back_the_same(tmp_path, suffix, compression):
    path = tmp_path / f"volume{suffix}"
    array = distinct_values(np.uint16)
    tarvane.write(path, array, compression=compression)
    np.testing.assert_array_equal(tarvane.read(path), array)


@pytest.mark.parametrize("suffix", [".vxs", ".tif"])
def test_values_are_rounded_and_clamped_to_the_stored_type(tmp_path, suffix):
    path = tmp_path / f"volume{suffix}"
    array = np.array([-3.4, 0.5, 1.5, 2.49, 65535.6, 7.0e4, np.nan, 12.0], dtype=np.float64).reshape(2, 2, 2)
    tarvane.write(path, array, dtype=np.uint16)
    expected = [0, 0, 2, 2, 65535, 65535, 0, 12]  # nearest, ties to even; NaN to 0
    np.testing.assert_array_equal(tarvane.read(path).ravel(), expected)
    assert tarvane.read_info(path).dtype == "uint16"


@pytest.mark.parametrize(
    "array",
    [
        distinct_values(np.float64).transpose(2, 1, 0).copy().transpose(2, 1, 0),  # Fortran order
        distinct_values(np.float32, (3, 8, 5))[:, ::2, :],  # every other row
        distinct_values(np.dtype(">i4")),  # big-endian
        distinct_values(np.float16),
    ],
    ids=["fortran", "strided", "big_endian", "float16"],
)
def test_any_memory_order_or_byte_order_is_written_by_index(tmp_path, array):
    path = tmp_path / "volume.vxs"
    tarvane.write(path, array)
    np.testing.assert_array_equal(tarvane.read(path), array.astype(np.float64))


@pytest.mark.parametrize(
    "values",
    [
        np.array([2**32 - 1, 2**32 - 2, 16777217, 0], dtype=np.uint32),
        np.array([2**53, -(2**53), 2**40 + 1, -1], dtype=np.int64),
    ],
    ids=["uint32", "int64"],
)
def test_integers_float32_cannot_hold_are_stored_exactly(tmp_path, values):
    path = tmp_path / "volume.tif"
    tarvane.write(path, values.reshape(1, 2, 2))
    stored = tifffile.imread(path)
    assert stored.dtype == values.dtype
    np.testing.assert_array_equal(stored.ravel(), values)


@pytest.mark.parametrize(
    "name, text",
    [
        ("notes.txt", "just some text, long enough to be looked at as a header of either format"),
        ("empty.vxs", ""),
    ],
)
def test_a_file_of_another_kind_raises_with_the_library_line(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(tarvane.TarvaneError) as raised:
        tarvane.read(path)
    assert str(raised.value) == f"ERROR: {path} is neither a vxs nor a TIFF file"
    assert raised.value.status == 2
    assert isinstance(raised.value, RuntimeError)


def test_a_missing_file_raises_a_read_failure(tmp_path):
    path = tmp_path / "absent.vxs"
    for call in (tarvane.read, tarvane.read_info):
        with pytest.raises(tarvane.TarvaneError, match=f"^ERROR: cannot read {path}: ") as raised:
            call(path)
        assert raised.value.status == 2


@pytest.mark.parametrize(
    "name, options, reason",
    [
        ("volume.png", {}, "the name must end in .vxs, .tif or .tiff"),
        ("missing/volume.vxs", {}, ""),
        ("volume.tif", {"compression": "bzip2"}, "TIFF has no bzip2 compression; use zlib or none"),
    ],
)
def test_a_write_that_cannot_be_done_raises_a_write_failure(tmp_path, name, options, reason):
    path = tmp_path / name
    with pytest.raises(tarvane.TarvaneError) as raised:
        tarvane.write(path, distinct_values(np.float32), **options)
    assert str(raised.value).startswith(f"ERROR: cannot write {path}: {reason}")
    assert raised.value.status == 3
    assert not path.exists()


def test_an_extent_of_zero_raises_a_write_failure(tmp_path):
    path = tmp_path / "volume.vxs"
    with pytest.raises(tarvane.TarvaneError, match="a volume extent is 0"):
        tarvane.write(path, np.zeros((0, 4, 5), np.float32))


@pytest.mark.parametrize(
    "array, options, error",
    [
        (np.zeros((4, 5), np.float32), {}, ValueError),
        (np.zeros((1, 4, 5), np.bool_), {}, TypeError),
        (np.zeros((1, 4, 5), np.complex64), {}, TypeError),
        (np.zeros((1, 4, 5), np.float32), {"dtype": "bool"}, ValueError),
        (np.zeros((1, 4, 5), np.float32), {"compression": "lzma"}, ValueError),
        (np.zeros((1, 4, 5), np.float32), {"voxel_size": (1.0, 1.0)}, ValueError),
        # Voxel sizes the readers refuse or cannot give back: each finite and above 0 as float32.
        (np.zeros((1, 4, 5), np.float32), {"voxel_size": (float("nan"), 1.0, 1.0)}, ValueError),
        (np.zeros((1, 4, 5), np.float32), {"voxel_size": (1.0, 0.0, 1.0)}, ValueError),
        (np.zeros((1, 4, 5), np.float32), {"voxel_size": (1.0, 1.0, -0.5)}, ValueError),
        (np.zeros((1, 4, 5), np.float32), {"voxel_size": (float("inf"), 1.0, 1.0)}, ValueError),
        (np.zeros((1, 4, 5), np.float32), {"voxel_size": (1e39, 1.0, 1.0)}, ValueError),
        (np.zeros((1, 4, 5), np.float32), {"voxel_size": (1.0, 1e-50, 1.0)}, ValueError),
    ],
    ids=[
        "2d", "bool", "complex", "bool_dtype", "unknown_compression", "two_voxel_sizes",
        "nan_voxel", "zero_voxel", "negative_voxel", "infinite_voxel", "voxel_beyond_float32", "voxel_below_float32",
    ],
)
@pytest.mark.parametrize("suffix", [".vxs", ".tif"])
def test_arguments_the_files_cannot_hold_are_refused_before_writing(tmp_path, array, options, error, suffix):
    path = tmp_path / f"volume{suffix}"
    with pytest.raises(error):
        tarvane.write(path, array, **options)
    assert not path.exists()


@pytest.mark.parametrize(
    "call",
    [tarvane.read, tarvane.read_info, lambda path: tarvane.write(path, distinct_values(np.float32))],
    ids=["read", "read_info", "write"],
)
def test_a_path_holding_a_nul_is_refused_not_cut_at_the_nul(tmp_path, call):
    # Cut at the NUL, the path would name this file: read it, or replace it.
    file = tmp_path / "volume.vxs"
    tarvane.write(file, distinct_values(np.uint16))
    original = file.read_bytes()
    with pytest.raises(ValueError, match="NUL"):
        call(f"{file}\0.tif")
    assert list(tmp_path.iterdir()) == [file]
    assert file.read_bytes() == original


def test_the_error_survives_pickling_with_its_status():
    error = pickle.loads(pickle.dumps(tarvane.TarvaneError("ERROR: something", 3)))
    assert (str(error), error.status) == ("ERROR: something", 3)


def test_reading_lets_other_threads_run(tmp_path):
    # While one thread reads a large file, the main thread keeps counting. A tick can land inside
    # a read only if the read released the GIL; a read that held it would see none.
    path = tmp_path / "large.vxs"
    tarvane.write(path, np.random.default_rng(0).random((64, 256, 256), dtype=np.float32))
    reads = []

    def read_a_few_times():
        for _ in range(5):
            began = time.perf_counter()
            tarvane.read(path)
            reads.append((began, time.perf_counter()))

    reader = threading.Thread(target=read_a_few_times)
    ticks = []
    reader.start()
    while reader.is_alive():
        ticks.append(time.perf_counter())
    reader.join()
    assert any(began < tick < ended for began, ended in reads for tick in ticks)


def test_a_fifo_is_refused_without_waiting_for_a_writer(tmp_path):
    # In a child: a read that waited for a writer would hang, and the timeout ends it.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    script = textwrap.dedent(
        f"""
        import tarvane
        try:
            tarvane.read({str(fifo)!r})
        except tarvane.TarvaneError as e:
            print(e.status, e)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"2 ERROR: cannot read {fifo}: it is not a regular file (a pipe, device or socket)\n"

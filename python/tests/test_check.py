"""tarvane.check against the programs' --check, and the same warnings from tarvane.fuse."""

import re
import subprocess
import warnings

import numpy as np
import pytest

import tarvane
from conftest import NUM_ITER, parameter_file, program

SETTINGS = dict(num_iter=NUM_ITER, lambda_tv=1e-4, background=100, progress=False)
MOVED_PSF = "the centre of mass of the PSF of view 0 is 2 voxels from its centre voxel"


def moved_psf(demo, folder):
    """PSF 0 moved by 2 voxels along x: a PSF off its centre, which shifts its view in the result."""
    path = folder / "psf0_moved.vxs"
    tarvane.write(path, np.roll(tarvane.read(demo.psfs[0]), 2, axis=2))
    return path


def steady_lines(text):
    """The lines of a report that do not depend on the moment or the process: not the timings (of
    the FFTs and of the whole run), the memory free now, or the note a process prints once, at its
    first look for GPUs."""
    changing = ("Time: ", "Time of the whole run: ", "Memory limits: ", "No CUDA GPU available")
    return [line for line in text.splitlines() if not line.startswith(changing)]


@pytest.mark.parametrize("program_name", ["tarvane", "tarvane_slabs"])
@pytest.mark.parametrize("psf_moved", [False, True], ids=["good", "psf_off_centre"])
def test_check_reports_what_the_program_prints(demo, tmp_path, program_name, psf_moved):
    text = (demo.folder / "parameters.xml").read_text()
    if psf_moved:
        text = text.replace(str(demo.psfs[0]), str(moved_psf(demo, tmp_path)))
    source = tmp_path / "source.xml"
    source.write_text(text)
    path = parameter_file(source, tmp_path / "check.xml", f'numIter="{NUM_ITER}" blockZsize="32" overlap="10" guard="0"')

    report = tarvane.check(path, program=program_name)
    printed = subprocess.run([program(program_name), "--check", str(path)], capture_output=True, text=True,
                             timeout=300)
    assert report.status == printed.returncode == 0, printed.stdout
    assert report.can_start
    assert steady_lines(report.text) == steady_lines(printed.stdout)
    assert report.warnings == [line[len("WARNING: "):] for line in printed.stdout.splitlines()
                               if line.startswith("WARNING: ")]
    assert any(MOVED_PSF in w for w in report.warnings) == psf_moved


def test_check_gives_the_status_a_run_would_stop_with(tmp_path):
    report = tarvane.check(tmp_path / "missing.xml")
    assert report.status == 255 and not report.can_start
    assert "would stop here with status 255" in report.text


def test_fuse_issues_the_checks_warnings(demo, tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tarvane.fuse(demo.views, demo.psfs, demo.matrices, convention="A", **SETTINGS)
    psfs = [moved_psf(demo, tmp_path), *demo.psfs[1:]]
    with pytest.warns(RuntimeWarning, match=MOVED_PSF):
        tarvane.fuse(demo.views, psfs, demo.matrices, convention="A", **SETTINGS)


DISAGREES = "view {} does not agree with the other views where they overlap"


def test_fuse_and_dask_warn_of_views_that_disagree(demo):
    """The files of views 1 and 2 exchanged: both views, and only they, draw the registration
    warning, from tarvane.fuse (views held) and tarvane.dask.fuse (views read plane by plane) alike."""
    import dask.array as da

    import tarvane.dask

    exchanged = [demo.views[0], demo.views[2], demo.views[1], demo.views[3]]
    arrays = [tarvane.read(v) for v in exchanged]
    # Chunks of 5 planes: the check reads a plane at a time, each chunk once.
    chunked = [da.from_array(a, chunks=(5, -1, -1)) for a in arrays]
    for fuse, views in ((tarvane.fuse, exchanged), (tarvane.dask.fuse, exchanged), (tarvane.dask.fuse, arrays),
                        (tarvane.dask.fuse, chunked)):
        options = dict(block_z_size=32, overlap=10, guard=0) if fuse is tarvane.dask.fuse else dict(progress=False)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fuse(views, demo.psfs, demo.matrices, convention="A", num_iter=1, **options)
        texts = [str(w.message) for w in caught if w.category is RuntimeWarning]
        assert [i for i in range(4) if any(t.startswith(DISAGREES.format(i)) for t in texts)] == [1, 2], texts


def test_fuse_warns_of_psfs_measured_in_their_views_frame(tmp_path):
    """PSFs as each view records them from a bead, given as if sampled like the output frame: the
    check's warning, naming Python's argument; none with psf_frame="view"."""
    folder = tmp_path / "view_psfs"
    subprocess.run([program("tarvane_demo_data"), str(folder), "32", "--psf-frame", "view"], check=True,
                   capture_output=True, timeout=300)
    views = [folder / f"view{i}.vxs" for i in range(4)]
    psfs = [folder / f"psf{i}.vxs" for i in range(4)]
    world = [line.split('A="')[1].split('"')[0].split() for line in (folder / "parameters.xml").read_text().splitlines()
             if 'A="' in line]
    matrices = [[float(v) for v in m] for m in world]
    expected = "is the PSF given in its view's frame (psf_frame=\"view\") or the matrix in the wrong convention?"
    with pytest.warns(RuntimeWarning, match=re.escape(expected)):
        tarvane.fuse(views, psfs, matrices, convention="A", psf_frame="output", **SETTINGS)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tarvane.fuse(views, psfs, matrices, convention="A", psf_frame="view", **SETTINGS)

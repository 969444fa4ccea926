"""A small demo dataset and the programs' results on it, made once per test session with the
programs of the build that scripts/test-python.sh names in TARVANE_BUILD_DIR."""

import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import List

import numpy as np
import pytest

import tarvane

# Estimated FFT plans, as every CTest test has them: measured ones may differ from process to
# process, and these tests compare the package, the programs and Dask workers bit for bit. Set
# before anything plans, it reaches the programs and worker processes started later too.
os.environ["TARVANE_FFT_PLANNING"] = "estimate"

# Views of 48 x 36 x 24 voxels (x, y, z): every axis a different length, so that a swapped axis
# cannot pass, and an output frame of 48 x 36 x 48 whose extents need no rounding for the FFTs.
VIEW_X, VIEW_Y = 48, 36
# The output frame (z, y, x): view 0's z of VIEW_X / 2 planes stretched by the z scale 2.
FRAME = (VIEW_X, VIEW_Y, VIEW_X)
NUM_ITER = 6
# Slabs of 32 planes for the 19-plane PSFs with an overlap of 10 planes and no guard: four slabs
# over the 48 planes of the frame (the default overlap leaves no plane to claim in slabs this thin).
BLOCK_Z_SIZE = 32
OVERLAP = 10


@dataclass
class Demo:
    folder: Path
    views: List[Path]
    psfs: List[Path]
    matrices: List[List[float]]  # the parameter file's A of each view
    fused: np.ndarray  # tarvane's raw float result
    fused_in_slabs: np.ndarray  # tarvane_slabs' float32 output element


def program(name: str) -> Path:
    build = os.environ.get("TARVANE_BUILD_DIR")
    if not build:
        pytest.skip("TARVANE_BUILD_DIR names no build of the programs")
    return Path(build) / "apps" / name


def run_program(name: str, *arguments) -> None:
    done = subprocess.run([program(name), *map(str, arguments)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


def parameter_file(demo_file: Path, path: Path, settings: str, output: str = "") -> Path:
    text = demo_file.read_text()
    text = re.sub(r"<deconvolution [^>]*/>", f"<deconvolution {settings}/>{output}", text)
    path.write_text(text)
    return path


@pytest.fixture(scope="session")
def demo(tmp_path_factory) -> Demo:
    folder = tmp_path_factory.mktemp("demo")
    run_program("tarvane_demo_data", folder, VIEW_X, VIEW_Y)
    demo_file = folder / "parameters.xml"
    matrices = [[float(v) for v in m.split()] for m in re.findall(r'A="([^"]*)"', demo_file.read_text())]

    settings = f'numIter="{NUM_ITER}" lambdaTV="0.0001" imBackground="100"'
    whole = parameter_file(demo_file, folder / "whole.xml", settings + ' saveAsUINT16="0"')
    run_program("tarvane", whole)
    [raw] = folder.glob("view0.vxs_*.raw")
    fused = np.fromfile(raw, dtype=np.float32).reshape(FRAME)

    slabs = parameter_file(
        demo_file, folder / "slabs.xml", settings + f' blockZsize="{BLOCK_Z_SIZE}" overlap="{OVERLAP}" guard="0"',
        '<output file="slabs.vxs" type="float32"/>',
    )
    run_program("tarvane_slabs", slabs)
    return Demo(
        folder=folder,
        views=[folder / f"view{i}.vxs" for i in range(4)],
        psfs=[folder / f"psf{i}.vxs" for i in range(4)],
        matrices=matrices,
        fused=fused,
        fused_in_slabs=tarvane.read(folder / "slabs.vxs"),
    )

"""Wall time of tarvane.fuse against the tarvane program on the same demo data, in one run.

    <venv>/bin/python bench/python/fuse_against_program.py [buildDirectory [viewX [runs [numIter]]]]

The venv is one where the package is installed (scripts/test-python.sh leaves one in
<buildDirectory>/python-package/venv). Both read the views and PSFs from the same vxs files; the
program also writes its raw float result, which fuse returns instead. Runs alternate between the
two; the medians are printed with their ratio, after checking that the results are equal bit for
bit. Other jobs on the machine make the times noisy.
"""

import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import tarvane


def main(build: Path, view_x: int, runs: int, num_iter: int) -> None:
    with tempfile.TemporaryDirectory(prefix="tarvane_fuse_bench.") as folder:
        folder = Path(folder)
        subprocess.run([build / "apps" / "tarvane_demo_data", folder, str(view_x)], check=True, capture_output=True)
        text = (folder / "parameters.xml").read_text()
        matrices = [[float(v) for v in m.split()] for m in re.findall(r'A="([^"]*)"', text)]
        settings = f'numIter="{num_iter}" lambdaTV="0.0001" imBackground="100" saveAsUINT16="0"'
        parameters = folder / "bench.xml"
        parameters.write_text(re.sub(r"<deconvolution [^>]*/>", f"<deconvolution {settings}/>", text))
        views = [folder / f"view{i}.vxs" for i in range(len(matrices))]
        psfs = [folder / f"psf{i}.vxs" for i in range(len(matrices))]

        program_times, fuse_times = [], []
        for _ in range(runs):
            start = time.perf_counter()
            subprocess.run([build / "apps" / "tarvane", parameters], check=True, capture_output=True)
            program_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            fused = tarvane.fuse(views, psfs, matrices, convention="A", num_iter=num_iter, progress=False)
            fuse_times.append(time.perf_counter() - start)
        [raw] = folder.glob("view0.vxs_*.raw")
        same = np.array_equal(np.fromfile(raw, dtype=np.float32).reshape(fused.shape), fused)

    program, fuse = statistics.median(program_times), statistics.median(fuse_times)
    print(f"demo {view_x} x {view_x} x {view_x // 2} views, 4 views, {num_iter} iterations, median of {runs} runs")
    print(f"tarvane program : {program:.2f} s")
    print(f"tarvane.fuse    : {fuse:.2f} s  ({fuse / program:.2f} x the program's time)")
    print(f"results equal bit for bit: {same}")


if __name__ == "__main__":
    arguments = sys.argv[1:]
    main(
        Path(arguments[0] if arguments else "build").resolve(),
        int(arguments[1]) if len(arguments) > 1 else 128,
        int(arguments[2]) if len(arguments) > 2 else 3,
        int(arguments[3]) if len(arguments) > 3 else 40,
    )

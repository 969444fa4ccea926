"""Helpers of the Python benchmarks: a private virtual environment, the demo dataset, runs of the
tarvane program with chosen deconvolution settings, vxs volumes read through the project's C
library, and the distances of a result to the ground truth.

Not part of CI: the benchmarks install what they need from PyPI into a virtual environment under
the build directory on their first run."""

import ctypes
import os
import pathlib
import re
import subprocess
import sys
import time


def ensure_venv(build, name, packages):
    """Starts the calling script again inside build/<name> (created, with packages installed from
    PyPI, when missing) unless it already runs there."""
    venv = pathlib.Path(build).resolve() / name
    python = venv / "bin" / "python"
    if pathlib.Path(sys.prefix).resolve() == venv.resolve():
        return
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "--quiet", *packages], check=True)
    os.execv(str(python), [str(python), *sys.argv])


def peer_benchmark_arguments(default_out):
    """The arguments [buildDirectory [outputDirectory [viewX [repetitions]]]] of the peer
    benchmarks, as (build, out, viewX, repetitions), once the script runs in the peers'
    environment (build/peers-venv with numpy, RedLionfish and scikit-image)."""
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    ensure_venv(build, "peers-venv", ["numpy", "RedLionfish", "scikit-image"])
    out = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else default_out).resolve()
    view_x = int(sys.argv[3]) if len(sys.argv) > 3 else 256
    repetitions = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    return build, out, view_x, repetitions


def make_demo(build, directory, view_x):
    """Generates the demo dataset (four views, PSFs, groundTruth.vxs, parameters.xml)."""
    subprocess.run([str(pathlib.Path(build) / "apps" / "tarvane_demo_data"), str(directory), str(view_x)],
                   check=True, stdout=subprocess.DEVNULL)
    return pathlib.Path(directory) / "parameters.xml"


def with_settings(parameters, settings, out_name):
    """Writes a copy of the parameter file whose deconvolution element has the given attributes
    (replacing those it had) and returns its path."""
    text = pathlib.Path(parameters).read_text()
    element = re.search(r"<deconvolution\b[^>]*?/>", text).group(0)
    attributes = dict(re.findall(r'(\w+)="([^"]*)"', element))
    attributes.update({k: str(v) for k, v in settings.items()})
    new_element = "<deconvolution " + " ".join(f'{k}="{v}"' for k, v in attributes.items()) + "/>"
    out = pathlib.Path(parameters).parent / out_name
    out.write_text(text.replace(element, new_element))
    return out


def run_tarvane(build, parameters, program="tarvane", environment=None):
    """Runs a fusion program, with the given variables set in its environment (None: unset);
    returns (standard output, seconds of its deconvolution stage, seconds of the whole run)."""
    start = time.perf_counter()
    run = subprocess.run([str(pathlib.Path(build) / "apps" / program), str(parameters)], check=True,
                         capture_output=True, text=True, env={k: v for k, v in {**os.environ, **(environment or {})}.items() if v is not None})
    total = time.perf_counter() - start
    stage = re.search(r"Calculating multiview deconvolution\.\.\.\n(?:.*\n)*?Took (\d+) ms", run.stdout)
    return run.stdout, (int(stage.group(1)) / 1000.0 if stage else float("nan")), total


def warped_views(build, parameters, num_views):
    """Lets tarvane write the views warped into the output frame (float vxs, no iterations) beside
    the parameter file; returns their paths."""
    run_tarvane(build, with_settings(parameters, dict(numIter=0, verbose=1), "warp.xml"))
    return [pathlib.Path(parameters).parent / f"warp.xml_debug_img_{i}.vxs" for i in range(num_views)]


def fewest_iterations(run_at, good_enough, counts):
    """The first of counts whose run_at(count) result good_enough accepts, as (count, run_at's value);
    None when none does."""
    for count in counts:
        value = run_at(count)
        if good_enough(value):
            return count, value
    return None


def result_path(view0, prefix, num_iter, lambda_tv, extension):
    """The name tarvane gives its result (view 0's file name, prefix, iterations, lambdaTV)."""
    return pathlib.Path(f"{view0}_tarvane_{prefix}_iter{num_iter}_lambdaTV{round(lambda_tv * 1e6):06d}{extension}")


def read_raw_result(path):
    """A float result written with saveAsUINT16="0": <path> and its <path>.txt with the extents."""
    import numpy as np
    x, y, z = (int(v) for v in pathlib.Path(str(path) + ".txt").read_text().split()[:3])
    return np.fromfile(path, dtype="<f4").reshape(z, y, x)


def read_vxs(build, path):
    """A vxs volume as a float32 numpy array indexed [z, y, x], read with the project's shared
    library. A 16-bit result (metadata "scale=...;Imin=...;Imax=...") comes back in its float
    values."""
    import numpy as np
    lib = ctypes.CDLL(str(pathlib.Path(build) / "vxs" / "libvxs.so"))
    lib.readVXSstack.restype = ctypes.c_void_p
    lib.readVXSstack.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(ctypes.c_int32),
                                 ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p]
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]
    dims = (ctypes.c_uint32 * 5)()
    data_type = ctypes.c_int32()
    metadata = ctypes.create_string_buffer(256)
    buffer = lib.readVXSstack(str(path).encode(), dims, ctypes.byref(data_type), 0, None, None, None, metadata)
    if not buffer:
        raise RuntimeError(f"cannot read {path}")
    # Element codes 0-9: unsigned 8 to 64 bits, signed 8 to 64 bits, float32, float64.
    dtype = np.dtype([np.uint8, np.uint16, np.uint32, np.uint64, np.int8, np.int16, np.int32, np.int64,
                      np.float32, np.float64][data_type.value])
    count = dims[0] * dims[1] * dims[2]
    array = np.frombuffer((ctypes.c_char * (count * dtype.itemsize)).from_address(buffer), dtype=dtype).copy()
    libc.free(buffer)
    volume = array.reshape(dims[2], dims[1], dims[0]).astype(np.float32)
    fields = dict(re.findall(r"(\w+)=([-+0-9.eE]+)", metadata.raw.split(b"\0")[0].decode(errors="replace")))
    if {"scale", "Imin", "Imax"} <= fields.keys():
        low, high, scale = float(fields["Imin"]), float(fields["Imax"]), float(fields["scale"])
        volume = (low + volume.astype(np.float64) * (high - low) / scale).astype(np.float32)
    return volume


def relative_l2(result, truth):
    import numpy as np
    return float(np.linalg.norm((result - truth).ravel()) / np.linalg.norm(truth.ravel()))


def psnr(result, truth):
    """Peak signal-to-noise ratio in dB, the peak being the ground truth's maximum."""
    import numpy as np
    mse = float(np.mean((result.astype(np.float64) - truth) ** 2))
    return float(10.0 * np.log10(float(truth.max()) ** 2 / mse))


def write_vxs(build, path, volume):
    """Writes a numpy volume indexed [z, y, x] (uint16 or float32) as a vxs file (zlib, compression
    code 2) with the project's shared library."""
    import numpy as np
    codes = {np.dtype(np.uint16): 1, np.dtype(np.float32): 8}
    volume = np.ascontiguousarray(volume)
    lib = ctypes.CDLL(str(pathlib.Path(build) / "vxs" / "libvxs.so"))
    lib.writeVXSstack.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint32), ctypes.c_int32,
                                  ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p]
    dims = (ctypes.c_uint32 * 5)(volume.shape[2], volume.shape[1], volume.shape[0], 1, 1)
    code = lib.writeVXSstack(volume.ctypes.data, str(path).encode(), dims, codes[volume.dtype], 0, None, None, 2, None)
    if code != 0:
        raise RuntimeError(f"cannot write {path} (code {code})")

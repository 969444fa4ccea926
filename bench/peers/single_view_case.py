"""The single-view case the peer benchmarks share: the demo dataset's view 0 warped into the output
frame by tarvane, its PSF, and the three ways of deconvolving it for the same number of
iterations without total variation: tarvane on a one-view parameter file (identity matrix,
background 100 removed by the program), RedLionfish's CPU path and scikit-image's richardson_lucy,
both given the same warped view less the background (clamped at 0) and the PSF normalised to unit
sum. Tarvane runs with an FFT plan cache of its own (out/warm-cache), filled with the measured
plans of the size before the first timed run: a run as a user's second and later runs are, not
one with whatever a shared cache holds. Import it after tarvane_runs.ensure_venv has started the
peers' environment."""

import pathlib
import time

import numpy as np
import RedLionfishDeconv
from skimage.restoration import richardson_lucy

import tarvane_runs as runs

BACKGROUND = 100.0


class SingleViewCase:
    def __init__(self, build, out, view_x, num_iter):
        self.build = build
        self.num_iter = num_iter
        out.mkdir(parents=True, exist_ok=True)
        parameters = runs.make_demo(build, out, view_x)
        self.truth = runs.read_vxs(build, out / "groundTruth.vxs")
        warped_file = self.warped_file = runs.warped_views(build, parameters, 1)[0]
        psf_file = out / "psf0.vxs"
        self.parameters = out / "single_view.xml"
        self.parameters.write_text(
            f'<?xml version="1.0"?>\n<document>\n  <view imgFilename="{warped_file}" psfFilename="{psf_file}" '
            'A="1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"/>\n'
            f'  <deconvolution numIter="{num_iter}" lambdaTV="0" imBackground="{BACKGROUND:g}" saveAsUINT16="0" '
            'prefix="single"/>\n</document>\n')
        self.result_file = runs.result_path(warped_file, "single", num_iter, 0.0, ".raw")
        self.view = np.maximum(runs.read_vxs(build, warped_file) - BACKGROUND, 0.0).astype(np.float32)
        psf = runs.read_vxs(build, psf_file)
        self.psf = (psf / psf.sum()).astype(np.float32)
        self.warm_cache = out / "warm-cache"
        self.warm_cache.mkdir(exist_ok=True)
        # The first run measures its plans at its end, here given all the time it needs.
        self.tarvane_run({"TARVANE_FFT_MEASURING_SECONDS": "600"})

    def programs(self):
        """name -> a call returning (seconds, result): tarvane's deconvolution stage (plans and PSF
        spectra included; its whole run is in tarvane_run), the peers' calls."""
        return {
            "tarvane": self.tarvane,
            "RedLionfish CPU": lambda: timed(lambda: RedLionfishDeconv.doRLDeconvolutionFromNpArrays(
                self.view, self.psf, niter=self.num_iter, method="cpu", resAsUint8=False)),
            "scikit-image": lambda: timed(lambda: richardson_lucy(self.view, self.psf, num_iter=self.num_iter,
                                                                  clip=False)),
        }

    def tarvane(self, environment=None):
        _, seconds, _ = self.tarvane_run(environment)
        return seconds, runs.read_raw_result(self.result_file)

    def tarvane_with(self, iterations, back_projector):
        """(deconvolution stage seconds, result) of tarvane's run with this many iterations and back
        projector."""
        prefix = f"single_{back_projector}"
        settings = dict(numIter=iterations, backProjector=back_projector, prefix=prefix)
        _, seconds, _ = runs.run_tarvane(self.build, runs.with_settings(self.parameters, settings, prefix + ".xml"),
                                         environment={"XDG_CACHE_HOME": str(self.warm_cache),
                                                      "TARVANE_FFT_PLANNING": None})
        return seconds, runs.read_raw_result(runs.result_path(self.warped_file, prefix, iterations, 0.0, ".raw"))

    def tarvane_run(self, environment=None):
        """(standard output, deconvolution stage seconds, whole run seconds); with the warm cache
        and the default planning unless the environment given says otherwise."""
        return runs.run_tarvane(self.build, self.parameters, environment={
            "XDG_CACHE_HOME": str(self.warm_cache), "TARVANE_FFT_PLANNING": None, **(environment or {})})


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, np.asarray(result, dtype=np.float32)

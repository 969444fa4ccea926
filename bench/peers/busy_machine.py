#!/usr/bin/env python3
"""Tarvane and RedLionfish's CPU path on a quiet machine and beside 8 busy threads, side by side.

    bench/peers/busy_machine.py [buildDirectory [outputDirectory [viewX [repetitions]]]]

The single-view case of single_view.py (viewX default 256, 40 iterations). In each repetition,
first without and then with 8 busy processes that this script starts and stops itself (`yes` into
/dev/null, one per CPU of a machine of 8), it runs in turn: tarvane with the FFT plans measured
in its cache, tarvane with an empty cache (its first run on the size), tarvane with estimated
plans, and RedLionfish. Times are whole runs for tarvane (program start to exit) and the call for
RedLionfish. Prints each time, then per program the median and spread (slowest / fastest) of its
quiet repetitions and its slowdown beside the busy threads (median busy / median quiet), and the
first run and the cached run as ratios to the estimated run of the same repetition.

Not part of CI; the peers come from PyPI into <buildDirectory>/peers-venv."""

import contextlib
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "common"))
import tarvane_runs as runs  # noqa: E402

build, out, view_x, repetitions = runs.peer_benchmark_arguments("busy")

from single_view_case import SingleViewCase  # noqa: E402

busy_threads = 8

case = SingleViewCase(build, out, view_x, 40)
peer = case.programs()["RedLionfish CPU"]


def tarvane_seconds(environment):
    _, _, whole = case.tarvane_run(environment)
    return whole


def first_run():
    with tempfile.TemporaryDirectory(dir=out) as empty:
        return tarvane_seconds({"XDG_CACHE_HOME": empty})


programs = {
    "tarvane": lambda: tarvane_seconds({}),
    "tarvane first run": first_run,
    "tarvane estimated": lambda: tarvane_seconds({"TARVANE_FFT_PLANNING": "estimate"}),
    "RedLionfish CPU": lambda: peer()[0],
}


@contextlib.contextmanager
def busy(count):
    spinners = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(count)]
    try:
        time.sleep(1)  # let the scheduler spread them
        yield
    finally:
        for spinner in spinners:
            spinner.kill()
        for spinner in spinners:
            spinner.wait()


seconds = {(load, name): [] for load in ("quiet", "busy") for name in programs}
print(f"single view, 40 iterations, {view_x}^3 frame, {repetitions} repetitions; load average before: "
      f"{os.getloadavg()[0]:.1f}", flush=True)
for repetition in range(repetitions):
    for load in ("quiet", "busy"):
        with busy(busy_threads if load == "busy" else 0):
            for name, run in programs.items():
                s = run()
                seconds[(load, name)].append(s)
                print(f"  repetition {repetition + 1}, {load}: {name} {s:.2f} s", flush=True)
print(f"load average after: {os.getloadavg()[0]:.1f}")

print(f"{'program':18s} {'quiet median s':>15s} {'quiet slowest/fastest':>22s} {'busy median s':>14s} "
      f"{'busy / quiet':>13s}")
for name in programs:
    quiet, loaded = seconds[("quiet", name)], seconds[("busy", name)]
    print(f"{name:18s} {statistics.median(quiet):15.2f} {max(quiet) / min(quiet):22.2f} "
          f"{statistics.median(loaded):14.2f} {statistics.median(loaded) / statistics.median(quiet):13.2f}")
for load in ("quiet", "busy"):
    estimated = seconds[(load, "tarvane estimated")]
    for name in ("tarvane first run", "tarvane"):
        ratios = [s / e for s, e in zip(seconds[(load, name)], estimated)]
        print(f"{load}: {name} / estimated run: median {statistics.median(ratios):.2f}, largest {max(ratios):.2f}")

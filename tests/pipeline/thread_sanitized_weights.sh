#!/bin/sh
# Usage: thread_sanitized_weights.sh <sourceDir> <buildDir>. Builds the pipeline suite with
# ThreadSanitizer on the host backend in <buildDir> and runs the test of two weight workers on one
# OpenMP thread each, where the sanitizer sees every access the workers make.
set -e
cmake -S "$1" -B "$2" -DTARVANE_SANITIZE=thread -DTARVANE_CUDA=OFF -DTARVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$2" --target pipeline_tests -j4 >/dev/null
OMP_NUM_THREADS=1 TSAN_OPTIONS=halt_on_error=1 "$2/tests/pipeline/pipeline_tests" \
  --gtest_filter=WeightsScheduler.AllViewsOnTwoWorkers

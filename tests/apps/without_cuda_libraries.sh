#!/usr/bin/env bash
# A CUDA-enabled program on a machine without the CUDA libraries: it names none of them, maps none
# while it fuses on the CPU, and still starts and fuses when the toolkit's library folder is
# hidden (an empty file system mounted over it in a mount namespace of its own; root only).
# Usage: without_cuda_libraries.sh <program> <demo data tool> <work folder> <CUDA library folder>
set -euo pipefail
program=$1 demo=$2 work=$3 cudaLibraries=$4
# The toolkit's libraries by name: a bare "libcu" also matches libcurl, which libhdf5 loads.
cudaLibrary='lib(cuda|cudart|cufft|cufftw|cublas|cublasLt|curand|cusolver|cusparse|nvrtc)\.so'

if objdump -p "$program" | grep -E "NEEDED +$cudaLibrary"; then
  echo "FAILED: $program is linked to the CUDA libraries above"
  exit 1
fi

rm -rf "$work"
mkdir -p "$work"
"$demo" "$work/data" 32 > /dev/null

LD_DEBUG=files "$program" "$work/data/parameters.xml" > "$work/run.txt" 2> "$work/loader.txt"
if grep -E "file=[^ ]*$cudaLibrary[^ ]* .*generating link map" "$work/loader.txt"; then
  echo "FAILED: the fusion on the CPU loaded the CUDA libraries above"
  exit 1
fi

if [ "$(id -u)" -ne 0 ] || ! command -v unshare > /dev/null; then
  echo "SKIPPED: hiding the CUDA libraries needs root and unshare"
  exit 77
fi
toolkit=$(realpath "$cudaLibraries")
rm -f "$work"/data/*_tarvane_*
if ! unshare --mount sh -c 'mount -t tmpfs none "$1" && exec "$2" "$3"' sh "$toolkit" "$program" \
    "$work/data/parameters.xml" > "$work/hidden.txt" 2>&1; then
  cat "$work/hidden.txt"
  echo "FAILED: $program did not run with $toolkit hidden"
  exit 1
fi
if ! ls "$work"/data/*_tarvane_* > /dev/null 2>&1; then
  cat "$work/hidden.txt"
  echo "FAILED: no result written with $toolkit hidden"
  exit 1
fi
echo "PASSED: no CUDA library named, mapped or needed"

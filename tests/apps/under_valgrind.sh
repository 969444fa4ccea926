#!/usr/bin/env bash
# A program runs as the process it was started as, so that valgrind (or a debugger) sees the whole
# run: no OpenMP runtime whose wait policy would need a restart, and a small fusion under memcheck
# ends with memcheck's summary of no errors and the result written.
# Usage: under_valgrind.sh <program> <demo data tool> <work folder>
set -euo pipefail
program=$1 demo=$2 work=$3

if objdump -p "$program" | grep -E 'NEEDED +lib(g|i)?omp'; then
  echo "FAILED: $program is linked to an OpenMP runtime (above)"
  exit 1
fi
if ! command -v valgrind > /dev/null; then
  echo "SKIPPED: valgrind is not installed"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
"$demo" "$work/data" 26 > /dev/null
status=0
valgrind --error-exitcode=99 "$program" "$work/data/parameters.xml" > "$work/run.txt" 2> "$work/valgrind.txt" || status=$?
tail -n 3 "$work/valgrind.txt"
if [ "$status" -ne 0 ] || ! grep -q "ERROR SUMMARY: 0 errors" "$work/valgrind.txt" ||
    ! ls "$work"/data/*_tarvane_* > /dev/null 2>&1; then
  echo "FAILED: exit status $status under valgrind"
  exit 1
fi
echo "PASSED: valgrind checked the whole run"

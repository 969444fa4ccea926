#!/bin/sh
# Usage: check_exports.sh <program>. Fails unless the program exports every device utility
# under its plain (unmangled) name.
status=0
for name in getNumDevicesCUDA getNameDeviceCUDA isDeviceCUDAusedByDisplay getMemDeviceCUDA \
            getAvailableMemDeviceCUDA getCUDAcomputeCapabilityMajorVersion \
            getCUDAcomputeCapabilityMinorVersion setDeviceCUDA resetDeviceCUDA; do
  if ! nm -D --defined-only "$1" | grep -q " T $name\$"; then
    echo "$1 does not export $name"
    status=1
  fi
done
exit $status

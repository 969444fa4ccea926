#!/usr/bin/env bash
# Installs the Debian packages the build needs; does nothing when all are present.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libfftw3-dev libpugixml-dev libbz2-dev zlib1g-dev libtiff-dev libhdf5-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3-tifffile
  imagej xvfb xauth
  time
  slurm-wlm munge
  python3-venv python3-dev ninja-build
  mkdocs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

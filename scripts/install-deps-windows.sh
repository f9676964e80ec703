#!/usr/bin/env bash
# Installs what the Windows cross-build and its tests under wine need on top of
# scripts/install-deps.sh: the mingw-w64 compilers, wine, and what scripts/windows-deps.sh uses
# to unpack and build Debian's source packages, and wixl/msitools for the MSI. Idempotent.
set -euo pipefail

packages=(
  mingw-w64 g++-mingw-w64-x86-64
  wine wine64
  # dpkg-source unpacks the source packages; RE2 regenerates its Unicode tables from these
  dpkg-dev unicode-data python3 perl make
  # the per-user MSI (scripts/windows-msi.sh): wixl builds it, msitools reads it back
  wixl msitools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps-windows: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
echo "install-deps-windows: installing ${missing[*]}"
$SUDO apt-get "${apt_opts[@]}" update -q
$SUDO apt-get "${apt_opts[@]}" install -y -q --no-install-recommends "${missing[@]}"

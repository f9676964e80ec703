#!/usr/bin/env bash
# Installs everything needed to build and test Orvel on a fresh Debian 12 machine.
# Idempotent: packages already present are left alone, so a second run is quick.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git clang clang-format libclang-rt-14-dev
  # libraries (Boost 1.81 explicitly: 1.74 is the distribution default)
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libssl-dev libcurl4-openssl-dev zlib1g-dev libre2-dev libcli11-dev libfmt-dev
  libssh-dev libsqlite3-dev libpq-dev libnats-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # real peers used by the tests
  ripgrep openssh-client openssh-server procps curl openssl chromium
  # the relay store's tests start a PostgreSQL server of their own (as nobody, with setpriv)
  postgresql util-linux
  # the multi-node relay's tests start a NATS server of their own
  nats-server
  # systemd-analyze and gio check the service files the way systemd and session managers read them
  systemd libglib2.0-bin
  # shells whose completion scripts `orvel completion` generates
  zsh fish
  # the Debian package: dpkg-shlibdeps and file (cpack's Depends), lintian checks the result
  dpkg-dev file lintian
  # orvel-desktop (Qt 6 WebEngine) and its tests: a virtual X server with a tray host, a private
  # session bus, and the desktop-entry tools that register the orvel:// links
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libgl1-mesa-dri xvfb xauth dbus x11-utils
  xdotool imagemagick trayer haskell-status-notifier-item-utils xdg-utils desktop-file-utils dex
)

# Node.js runs the MCP client tests. A machine may already carry a Node.js build whose npm is
# bundled (and conflicts with Debian's npm package): take Debian's only when there is none.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get "${apt_opts[@]}" update -q
$SUDO apt-get "${apt_opts[@]}" install -y -q --no-install-recommends "${missing[@]}"

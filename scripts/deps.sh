#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12: Debian packages, then the page's
# npm packages from the committed lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build and tests
  cmake ninja-build g++ pkg-config git libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libfmt-dev nlohmann-json3-dev libasio-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libgnutls28-dev libsodium-dev libopus-dev libavcodec-dev libavutil-dev libswscale-dev
  libx264-dev libx265-dev libspng-dev libbrotli-dev brotli libcurl4-openssl-dev libicu-dev
  libcpp-httplib-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  # fuzz targets (clang 16 with libc++ 16 has std::expected)
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
  # test peers and tools
  xvfb xauth dbus iproute2 minisign curl libarchive-tools python3-zeroconf avahi-utils
  python3-spake2 chromium
)
# The machine may carry its own Node.js; Debian's only when there is none.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ -f apps/desktop/package-lock.json ]; then
  (cd apps/desktop && npm ci --no-audit --no-fund && npm run build)
fi

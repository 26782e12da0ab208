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
  xvfb xauth scrot dbus libglib2.0-bin iproute2 minisign curl libarchive-tools python3-zeroconf
  avahi-utils python3-spake2 chromium openssl
)
# The machine may carry its own Node.js; Debian's only when there is none.
command -v npm >/dev/null || packages+=(nodejs npm)

# One query for all of them: dpkg is slow to start on a busy machine.
declare -A installed=()
while read -r status package; do
  [ "$status" = ii ] && installed[$package]=1
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page: `npm ci` when the lock file changed since the last install, the page build when
# anything it is built from changed since the last build. Each stamp holds the digest of what its
# step was run on, and lives in node_modules, which a new install replaces.
[ -f apps/desktop/package-lock.json ] || exit 0
cd apps/desktop
# npm asks its registry whether a newer npm is out and says so at the end of a run; the lock file
# fixes what is installed here, and the notice only adds lines to every first start.
export npm_config_update_notifier=false
digest_of() { sha256sum "$@" | sha256sum | cut -d ' ' -f 1; }
installed=node_modules/.vexaro-installed
built=node_modules/.vexaro-built
lock_digest=$(digest_of package-lock.json)
if [ "$(cat "$installed" 2>/dev/null)" != "$lock_digest" ]; then
  npm ci --no-audit --no-fund
  echo "$lock_digest" >"$installed"
fi
mapfile -d '' page_sources < <(find index.html package.json package-lock.json tsconfig*.json \
  vite.config.ts src -type f -print0 | sort -z)
page_digest=$(digest_of "${page_sources[@]}")
if [ ! -f dist/index.html ] || [ "$(cat "$built" 2>/dev/null)" != "$page_digest" ]; then
  npm run build
  echo "$page_digest" >"$built"
fi

#!/usr/bin/env bash
# Builds the targets named (none: everything) in build/, which is configured the first time
# (warnings are errors; ccache compiles when it is installed). Later changes to the CMake files
# configure it again by themselves. As many jobs as CMAKE_BUILD_PARALLEL_LEVEL says, else one per
# core.
#   scripts/build.sh [TARGET]...
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/build.ninja ]; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B build -G Ninja -DVEXA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build build --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"

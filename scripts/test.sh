#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and runs every test (unit, integration, page), as many
# at once as CTEST_PARALLEL_LEVEL says when it is set, else one per core.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
ctest --test-dir build --output-on-failure --parallel "${CTEST_PARALLEL_LEVEL:-$(nproc)}" "$@"
# In CI, the sanitizer builds and the fuzz smoke too (scripts/sanitize.sh runs them alone).
if [ "${CI:-}" = "true" ] && [ $# -eq 0 ]; then
  scripts/sanitize.sh
fi

#!/usr/bin/env bash
# Fails when a test of the build folder has a name that says nothing stable of its case: a value
# gtest shows as its bytes ("# GetParam() = 136-byte object <...>"), which change from build to
# build, or a parameterised case known only by its index. A parameterised suite names its cases.
#   scripts/test_names.sh BUILD_DIR
set -euo pipefail
list=$(ctest --test-dir "$1" -N)
grep -Eq '^Total Tests: [1-9]' <<<"$list" || { echo "no tests listed in $1" >&2; exit 1; }
bad=$(grep -E '^ *Test +#[0-9]+: ' <<<"$list" | grep -E 'GetParam\(\)|-byte object|/[0-9]+$' || true)
if [ -n "$bad" ]; then
  echo "names without a stable name of their case:" >&2
  echo "$bad" >&2
  exit 1
fi

#!/usr/bin/env bash
# Builds every libFuzzer target (clang 16 with libc++ 16) in build-fuzz/ and runs each for a short
# smoke: `scripts/fuzz.sh` (CI), or `scripts/fuzz.sh -runs=10000000` for a long run. Arguments go to
# every target; each runs from an empty corpus in a fresh folder.
set -euo pipefail
cd "$(dirname "$0")/.."
args=("$@")
((${#args[@]})) || args=(-runs=20000)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVEXA_FUZZ=ON -DVEXA_ONLY=fuzz -DVEXA_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --parallel "$(nproc)"

mapfile -t targets < <(find build-fuzz/fuzz -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
((${#targets[@]})) || { echo "no fuzz target was built" >&2; exit 1; }
passed=0
failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus=$(mktemp -d)
  if "$target" "${args[@]}" -max_len=4096 -print_final_stats=1 "$corpus" >"build-fuzz/$name.log" 2>&1; then
    echo "fuzz $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/$name.log" | grep -o '[0-9]*$') inputs, no finding"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED (build-fuzz/$name.log)" >&2
    tail -n 40 "build-fuzz/$name.log" >&2
    failed=$((failed + 1))
  fi
  rm -rf "$corpus"
done
echo "fuzz targets without a finding: $passed of $((passed + failed))"
((failed == 0))

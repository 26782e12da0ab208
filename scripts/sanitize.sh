#!/usr/bin/env bash
# The sanitizer runs of CI, each in a build folder of its own:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer: every unit and integration test;
#   build-tsan  ThreadSanitizer: the tests of the threaded libraries (vexa-remote-net, vexa-os,
#               the shell and webshell), picked by the folder label each test binary carries;
#   build-fuzz  every libFuzzer target (clang 16, libc++ 16), with a short smoke run of each.
# ctest finds the tests, so new test binaries join by themselves. `scripts/sanitize.sh asan`
# (or tsan, fuzz) runs one part.
set -euo pipefail
cd "$(dirname "$0")/.."
parts=("$@")
((${#parts[@]})) || parts=(asan tsan fuzz)
jobs=$(nproc)

configure() {  # folder, compiler flags
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=None -DVEXA_BENCH=OFF \
    "-DCMAKE_C_FLAGS=$2" "-DCMAKE_CXX_FLAGS=$2" >/dev/null
  cmake --build "$1" --parallel "$jobs"
}

for part in "${parts[@]}"; do
  case "$part" in
    asan)
      echo "== ASan+UBSan: unit and integration tests"
      configure build-asan "-O1 -g1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
      ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
      LSAN_OPTIONS="suppressions=$PWD/scripts/sanitizer/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build-asan --output-on-failure --parallel "$jobs" -L 'unit|integration'
      ;;
    tsan)
      echo "== TSan: the threaded libraries"
      configure build-tsan "-O1 -g1 -fsanitize=thread -fno-omit-frame-pointer"
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/sanitizer/tsan.supp" \
        ctest --test-dir build-tsan --output-on-failure --parallel "$jobs" -L unit \
          -L '^(vexa-remote-net|vexa-os|src-shell|webshell)$'
      ;;
    fuzz)
      echo "== libFuzzer targets: build and smoke"
      scripts/fuzz.sh
      ;;
    *)
      echo "unknown part: $part (asan, tsan, fuzz)" >&2
      exit 2
      ;;
  esac
done

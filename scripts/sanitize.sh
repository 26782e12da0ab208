#!/usr/bin/env bash
# The sanitizer runs of CI, each in a build folder of its own:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer: every unit and integration test;
#   build-tsan  ThreadSanitizer: the unit tests of the threaded libraries (vexa-remote-net, vexa-os,
#               the shell and webshell), picked by the folder label each test binary carries;
#   build-fuzz  every libFuzzer target (clang 16, libc++ 16), with a short smoke run of each.
# A sanitizer build costs about twice a plain one, so on a machine of fewer than six cores both
# would not fit CI's time: there ThreadSanitizer takes the host's networking library and the shell
# library, AddressSanitizer the unit tests of the libraries without threads of their own, and each
# builds only the tests it runs. VEXA_SANITIZE=full or =small picks either set on any machine.
# ctest finds the tests, so new test binaries join by themselves, and runs as many at once as
# CTEST_PARALLEL_LEVEL says when it is set, else one per core. `scripts/sanitize.sh asan` (or tsan,
# fuzz) runs one part.
set -euo pipefail
cd "$(dirname "$0")/.."
parts=("$@")
((${#parts[@]})) || parts=(asan tsan fuzz)
jobs=$(nproc)

set_kind=${VEXA_SANITIZE:-$( ((jobs >= 6)) && echo full || echo small)}

configure() {  # folder, compiler flags, targets (none: all)
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=None -DVEXA_BENCH=OFF \
    "-DCMAKE_C_FLAGS=$2" "-DCMAKE_CXX_FLAGS=$2" >/dev/null
  local targets=()
  for t in "${@:3}"; do targets+=(--target "$t"); done
  cmake --build "$1" --parallel "$jobs" "${targets[@]}"
}

if [ "$set_kind" = full ]; then
  asan_targets=()
  asan_labels=(-L 'unit|integration')
  tsan_targets=()
  tsan_folders='vexa-remote-net|vexa-os|src-shell|webshell'
else
  asan_targets=(vexa_base_tests vexa_base_no_heap_tests tarnu_tests quorl_tests vexa_io_tests vexa_render_tests vexa_remote_tests)
  asan_labels=(-L unit -L '^(vexa-base|tarnu|quorl|vexa-io|vexa-render|vexa-remote)$')
  tsan_targets=(vexa_remote_net_tests webshell_tests)
  tsan_folders='vexa-remote-net|webshell'
fi
echo "== sanitizer set: $set_kind ($jobs cores)"

for part in "${parts[@]}"; do
  case "$part" in
    asan)
      echo "== ASan+UBSan: unit and integration tests"
      configure build-asan "-O1 -g1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
        "${asan_targets[@]}"
      ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
      LSAN_OPTIONS="suppressions=$PWD/scripts/sanitizer/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build-asan --output-on-failure --parallel "${CTEST_PARALLEL_LEVEL:-$jobs}" "${asan_labels[@]}"
      ;;
    tsan)
      echo "== TSan: the threaded libraries"
      configure build-tsan "-O1 -g1 -fsanitize=thread -fno-omit-frame-pointer" "${tsan_targets[@]}"
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/sanitizer/tsan.supp" \
        ctest --test-dir build-tsan --output-on-failure --parallel "${CTEST_PARALLEL_LEVEL:-$jobs}" -L unit \
          -L "^($tsan_folders)\$"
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

#!/usr/bin/env bash
# Sets up, builds and runs every test twice: a normal build, then the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer. Needs root: the
# kernel and system tests make network namespaces of their own. Arguments go
# to both CMake configurations, for example
#   scripts/test.sh -DWICKETRY_TEST_VECTORS_DIR=/path/to/test-vectors
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh --test
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

# Our own checks treat warnings as errors; the normal build also runs each
# fuzz target for a short while.
echo "== normal build"
run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWICKETRY_WERROR=ON -DWICKETRY_BUILD_FUZZERS=ON "$@"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DWICKETRY_SANITIZE=ON -DWICKETRY_BUILD_BENCHMARKS=OFF \
  -DWICKETRY_WERROR=ON "$@"

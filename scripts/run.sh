#!/usr/bin/env bash
# Sets up, builds in Release and runs the daemon in the foreground with the
# example configuration (or the arguments given).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DWICKETRY_BUILD_TESTS=OFF \
      -DWICKETRY_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target wicketry-nftables

if (($# == 0)); then set -- -c examples/config.yaml; fi
exec build/release/src/main/wicketry-nftables "$@"

#!/usr/bin/env bash
# Sets up, builds in Release and runs the daemon in the foreground. Arguments
# go to the daemon; the example configuration is used unless they name one
# with -c/--config, so that `scripts/run.sh --debug` still has a file to read.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DWICKETRY_BUILD_TESTS=OFF \
      -DWICKETRY_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target wicketry-nftables

config=(-c examples/config.yaml)
for argument in "$@"; do
  case "$argument" in
    -c | -c?* | --config | --config=*) config=() ;;
  esac
done
exec build/release/src/main/wicketry-nftables "${config[@]}" "$@"

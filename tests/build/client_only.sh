#!/usr/bin/env bash
# wicketry-common and the client configure and build on a machine without the
# daemon's libraries: libnftables (pkg-config), yaml-cpp, spdlog and fmt are
# hidden from CMake; pkg-config finds Nettle alone. First shows that the hiding works (the full configure
# fails), then builds the client and runs it.
#
# usage: client_only.sh SOURCE_DIR WORK_DIR [cmake options...]
set -euo pipefail
source_dir=$1 work=$2
shift 2
rm -rf "$work"
mkdir -p "$work/no-pkgconfig"
nettle_pc=$(pkg-config --variable=pcfiledir nettle)/nettle.pc
ln -s "$nettle_pc" "$work/no-pkgconfig/nettle.pc"
export PKG_CONFIG_LIBDIR="$work/no-pkgconfig" PKG_CONFIG_PATH=""
hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_yaml-cpp=ON -DCMAKE_DISABLE_FIND_PACKAGE_spdlog=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_fmt=ON)

if cmake -S "$source_dir" -B "$work/full" "${hidden[@]}" "$@" >"$work/full.log" 2>&1; then
  echo "the full configure succeeded although libnftables is hidden" >&2
  exit 1
fi
grep -q libnftables "$work/full.log" || { cat "$work/full.log" >&2; exit 1; }

cmake -S "$source_dir" -B "$work/client" -DCMAKE_BUILD_TYPE=Release -DWICKETRY_BUILD_DAEMON=OFF \
  -DWICKETRY_BUILD_TESTS=OFF -DWICKETRY_BUILD_BENCHMARKS=OFF "${hidden[@]}" "$@"
cmake --build "$work/client" -j 2 --target wicketry-knock
"$work/client/client/wicketry-knock" --version

#!/usr/bin/env bash
# Installs the Debian packages that the command at hand needs, and no more:
#   scripts/bootstrap.sh            building and running (scripts/run.sh)
#   scripts/bootstrap.sh --package  also building the Debian packages (cpack)
#   scripts/bootstrap.sh --test     also the test suites' tools (scripts/test.sh)
# --list prints the packages chosen, one a line, and installs nothing.
# Fast when everything is there: apt is only touched for what is missing.
set -euo pipefail

build_packages=(
  g++ cmake make pkg-config scdoc
  libnftables-dev libnftnl-dev libmnl-dev libnetfilter-log-dev libyaml-cpp-dev libspdlog-dev libfmt-dev libcli11-dev nettle-dev
)
package_packages=(
  dpkg-dev file
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  nftables iproute2 libcap2-bin python3 python3-pytest
  systemd man-db
  netbase hyperfine netcat-openbsd conntrack faketime tcpdump
  lintian devscripts
)

packages=("${build_packages[@]}")
list=false
for option in "$@"; do
  case "$option" in
    --package) packages+=("${package_packages[@]}") ;;
    --test) packages+=("${package_packages[@]}" "${test_packages[@]}") ;;
    --list) list=true ;;
    *) echo "usage: $0 [--package] [--test] [--list]" >&2; exit 2 ;;
  esac
done
if $list; then
  printf '%s\n' "${packages[@]}" | sort -u
  exit 0
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages: ${missing[*]}; run this as root to install them." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

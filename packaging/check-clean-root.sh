#!/usr/bin/env bash
# Installs a built package into a fresh Debian 12 root (debootstrap) and starts
# the installed daemon there with the installed example configuration, inside
# a network namespace of its own. Needs root and the Debian mirror, so it is a
# release check, not part of the test suite.
#
#   packaging/check-clean-root.sh build/pkg/wicketry-nftables_0.4.1_amd64.deb
set -euo pipefail

deb=$(realpath "$1")
root=$(mktemp -d /tmp/wicketry-clean-root.XXXXXX)
ns="wkt-clean-$$"
daemon=
cleanup() {
  [[ -n "$daemon" ]] && kill -KILL "$daemon" 2>/dev/null
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT

command -v debootstrap >/dev/null || { apt-get update -qq && apt-get install -y -qq debootstrap; }
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
debootstrap --variant=minbase bookworm "$root" "${mirror:-http://deb.debian.org/debian}" >/dev/null

cp "$deb" "$root/tmp/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() {
  unshare -m --propagation private sh -c "mount -t proc proc '$root/proc' && exec chroot '$root' $*"
}
install="DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/$(basename "$deb")"
in_root "sh -c 'apt-get update -qq && $install'" >/dev/null
in_root /usr/sbin/wicketry-nftables-check

ip netns add "$ns"
log="$root/tmp/daemon.log"
ip netns exec "$ns" unshare -m --propagation private sh -c \
  "mount -t proc proc '$root/proc' && exec chroot '$root' /usr/sbin/wicketry-nftables" >"$log" 2>&1 &
daemon=$!
for _ in $(seq 50); do grep -q "Setup done, starting main loop" "$log" && break; sleep 0.2; done
grep -q "Setup done, starting main loop" "$log" || { cat "$log"; exit 1; }
ip netns exec "$ns" nft list tables
kill -TERM "$daemon"
wait "$daemon"
daemon=
grep -q "Cleanup done, exiting" "$log"
echo "clean-root install: the installed daemon started and stopped cleanly"

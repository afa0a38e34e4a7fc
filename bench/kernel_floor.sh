#!/usr/bin/env bash
# The kernel's own cost of the ruleset the daemon builds for N ports (one key
# each, set size and timeouts as for period 30 / tolerance 10): the same
# tables, chains, sets and rules loaded by `nft -f` as one transaction into an
# empty, private network namespace. nft's system time is nf_tables' work,
# which no daemon can go below with this ruleset. Needs root, nft and GNU time
# (/usr/bin/time, Debian package time).
#
#   bench/kernel_floor.sh [PORTS...]     default: 1000 5000
set -euo pipefail

counts=("$@")
((${#counts[@]} > 0)) || counts=(1000 5000)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%8s %10s %10s %10s\n' ports wall_s user_s sys_s
for n in "${counts[@]}"; do
    file="$work/ruleset-$n.nft"
    {
        echo "add table inet wicketry"
        echo "add chain inet wicketry input { type filter hook input priority filter + 20; policy accept; }"
        for ((i = 0; i < n; i++)); do
            p=$((10000 + i))
            echo "add chain inet wicketry port_$p"
            for s in valid_seq invalidated_seq; do
                echo "add set inet wicketry ${s}_$p { typeof tcp sequence; size 22; timeout 40s; gc-interval 80s; }"
            done
        done
        for ((i = 0; i < n; i++)); do
            p=$((10000 + i))
            echo "add rule inet wicketry port_$p ct state established accept"
            echo "add rule inet wicketry port_$p tcp flags rst,ack accept"
            echo "add rule inet wicketry port_$p tcp flags != syn / fin,syn reject with tcp reset"
            echo "add rule inet wicketry port_$p tcp sequence @invalidated_seq_$p drop"
            echo "add rule inet wicketry port_$p tcp sequence @valid_seq_$p add @invalidated_seq_$p { tcp sequence } accept"
            echo "add rule inet wicketry port_$p drop"
            echo "add rule inet wicketry input tcp dport $p jump port_$p"
        done
    } >"$file"
    # A namespace of its own: the host's ruleset is never read or changed.
    unshare --net /usr/bin/time -f "%e %U %S" nft -f "$file" 2>"$work/time" >/dev/null
    read -r wall user sys <"$work/time"
    printf '%8s %10s %10s %10s\n' "$n" "$wall" "$user" "$sys"
done

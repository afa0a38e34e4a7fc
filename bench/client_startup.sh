#!/usr/bin/env bash
# What a knock costs against a plain connect: `wicketry-knock connect` as a
# whole process beside `nc -z`, both started the same way (hyperfine, no
# shell), each connecting to a listener on 127.0.0.1 inside a private network
# namespace made for the run. Prints the medians, the client's own cost over
# nc and the ratio. Needs root (the namespace, and CAP_NET_ADMIN for the
# knock), hyperfine, netcat-openbsd and python3.
#
#   bench/client_startup.sh [BINARY...]     default: build/dev/client/wicketry-knock
#
# Several binaries (say, before and after a change) are measured in the same
# run, in ROUNDS (default 10) alternating hyperfine rounds of RUNS / ROUNDS
# runs each (RUNS default 600), so that they share the machine's load as it
# changes; the medians are over all runs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
binaries=("$@")
((${#binaries[@]} > 0)) || binaries=("$here/../build/dev/client/wicketry-knock")
runs=${RUNS:-600}
rounds=${ROUNDS:-10}
port=4000

for tool in hyperfine nc python3 unshare ip; do
  if ! command -v "$tool" > /dev/null; then
    echo "client_startup: $tool is missing (apt-get install hyperfine netcat-openbsd)" >&2
    exit 1
  fi
done
if [[ $(id -u) -ne 0 ]]; then
  echo "client_startup: run as root (network namespace, CAP_NET_ADMIN for the knock)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'benchmark key, not a secret\n' > "$work/key"
chmod 600 "$work/key"
for i in "${!binaries[@]}"; do
  binaries[i]=$(realpath "${binaries[i]}")
done

# Run inside the namespace: lo up, a listener that accepts and closes at once, then hyperfine.
cat > "$work/inner.sh" << 'INNER'
set -euo pipefail
work=$1 port=$2 rounds=$3 runs=$4
shift 4
ip link set lo up
chrt --fifo 10 python3 -c '
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(4096)
print("ready", flush=True)
while True:
    connection, _ = listener.accept()
    connection.close()
' "$port" > "$work/listener.out" &
listener=$!
trap 'kill $listener' EXIT
for _ in $(seq 50); do
  grep -qs ready "$work/listener.out" && break
  sleep 0.1
done
commands=()
for binary in "$@"; do
  # The knock must work, or the figures would time a failure.
  "$binary" connect 127.0.0.1 "$port" --psk-file "$work/key" < /dev/null
  commands+=("$binary connect 127.0.0.1 $port --psk-file $work/key")
done
# nc -N does what the relay does with an empty input: half-close, wait for the server's end.
commands+=("nc -N 127.0.0.1 $port" "nc -z 127.0.0.1 $port")
for round in $(seq "$rounds"); do
  hyperfine -N --style none --warmup 5 --runs $((runs / rounds)) --export-json "$work/round$round.json" \
    "${commands[@]}" > /dev/null 2>&1
done
INNER
unshare -n bash "$work/inner.sh" "$work" "$port" "$rounds" "$runs" "${binaries[@]}"

python3 - "$work"/round*.json << 'REPORT'
import json, statistics, sys
runs = {}
for path in sys.argv[1:]:
    for result in json.load(open(path))["results"]:
        entry = runs.setdefault(result["command"], {"times": [], "user": [], "system": []})
        entry["times"] += result["times"]
        entry["user"].append(result["user"])
        entry["system"].append(result["system"])
commands = list(runs)
nc = statistics.median(runs[commands[-1]]["times"])
print(f"{'median':>8} {'mean':>8} {'user':>7} {'system':>7} {'over nc':>8} {'ratio':>6}  command ({len(runs[commands[-1]]['times'])} runs each)")
for command in commands:
    entry = runs[command]
    median = statistics.median(entry["times"])
    print(f"{median * 1e3:6.2f}ms {statistics.mean(entry['times']) * 1e3:6.2f}ms "
          f"{statistics.mean(entry['user']) * 1e3:5.2f}ms {statistics.mean(entry['system']) * 1e3:5.2f}ms "
          f"{(median - nc) * 1e3:6.2f}ms {median / nc:5.2f}x  {command}")
REPORT

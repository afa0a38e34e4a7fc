#!/usr/bin/env bash
# What a knock costs against a plain connect: `wicketry-knock connect` as a
# whole process beside `nc -N` (which does what the relay does with empty
# input: half-close, wait for the server's end) and `nc -z`, all started the
# same way (hyperfine, no shell), each connecting to a listener on 127.0.0.1
# inside a private network namespace made for the run. Prints, per command,
# the wall time (median and mean of all runs) and the CPU time (perf's
# task-clock, median of the rounds' means; skipped without perf), each also as
# a ratio to nc -z. Needs root (the namespace, and CAP_NET_ADMIN for the
# knock), hyperfine, netcat-openbsd and python3.
#
#   bench/client_startup.sh [BINARY...]     default: build/dev/client/wicketry-knock
#
# Several binaries (say, before and after a change) are measured in the same
# run, in ROUNDS (default 10) alternating rounds of RUNS / ROUNDS runs each
# (RUNS default 600), so that they share the machine's load as it changes.
# The knocks use the record of used windows as every connect does (read,
# chosen from and written back under its lock, in a runtime folder of the
# run's own); --reuse lets each send this window's code again (the listener
# admits any) instead of waiting for the next window.
# The measured commands run under real-time scheduling (SCHED_FIFO, below the
# listener's priority), so that waiting for a CPU behind other work on the
# machine does not drown their own cost; REALTIME=0 runs them as usual.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
binaries=("$@")
((${#binaries[@]} > 0)) || binaries=("$here/../build/dev/client/wicketry-knock")
runs=${RUNS:-600}
rounds=${ROUNDS:-10}
realtime=${REALTIME:-1}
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
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime
printf 'benchmark key, not a secret\n' > "$work/key"
chmod 600 "$work/key"
for i in "${!binaries[@]}"; do
  binaries[i]=$(realpath "${binaries[i]}")
done

# Run inside the namespace: lo up, a listener that accepts and closes at once, then hyperfine.
cat > "$work/inner.sh" << 'INNER'
set -euo pipefail
work=$1 port=$2 rounds=$3 runs=$4 realtime=$5
shift 5
measure=()
((realtime)) && measure=(chrt --fifo 5)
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
  "$binary" connect 127.0.0.1 "$port" --psk-file "$work/key" --reuse < /dev/null
  commands+=("$binary connect 127.0.0.1 $port --psk-file $work/key --reuse")
done
# nc -N does what the relay does with an empty input: half-close, wait for the server's end.
commands+=("nc -N 127.0.0.1 $port" "nc -z 127.0.0.1 $port")
for round in $(seq "$rounds"); do
  "${measure[@]}" hyperfine -N --style none --warmup 5 --runs $((runs / rounds)) --export-json "$work/round$round.json" \
    "${commands[@]}" > /dev/null 2>&1
  # CPU time as the kernel counts it, which the machine's other load disturbs less than wall time.
  if command -v perf > /dev/null; then
    for i in "${!commands[@]}"; do
      read -ra argv <<< "${commands[i]}"
      "${measure[@]}" perf stat -r $((runs / rounds)) -x, -e task-clock -o "$work/cpu$round.$i" "${argv[@]}" \
        < /dev/null > /dev/null
    done
  fi
done
INNER
unshare -n bash "$work/inner.sh" "$work" "$port" "$rounds" "$runs" "$realtime" "${binaries[@]}"

python3 - "$work" "$rounds" "$realtime" << 'REPORT'
import glob, json, re, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
wall, cpu = {}, {}
for round in range(1, rounds + 1):
    for i, result in enumerate(json.load(open(f"{work}/round{round}.json"))["results"]):
        wall.setdefault(result["command"], []).extend(result["times"])
        for path in glob.glob(f"{work}/cpu{round}.{i}"):
            found = re.search(r"^([\d.]+),msec,task-clock", open(path).read(), re.M)
            if found:
                cpu.setdefault(result["command"], []).append(float(found.group(1)) / 1e3)
commands = list(wall)
reference = commands[-1]
nc_wall = statistics.median(wall[reference])
nc_cpu = statistics.median(cpu[reference]) if cpu else None
scheduling = "real-time" if sys.argv[3] == "1" else "normal"
print(f"{len(wall[reference])} runs each, {scheduling} scheduling; wall: median and mean of all runs; "
      "CPU: task-clock, median of the rounds' means")
print(f"{'wall':>8} {'mean':>8} {'ratio':>6} {'CPU':>8} {'ratio':>6}  command")
for command in commands:
    median = statistics.median(wall[command])
    line = f"{median * 1e3:6.2f}ms {statistics.mean(wall[command]) * 1e3:6.2f}ms {median / nc_wall:5.2f}x "
    if nc_cpu:
        cpu_median = statistics.median(cpu[command])
        line += f"{cpu_median * 1e3:6.2f}ms {cpu_median / nc_cpu:5.2f}x "
    else:
        line += f"{'-':>8} {'-':>6} "
    print(line + f" {command}")
REPORT

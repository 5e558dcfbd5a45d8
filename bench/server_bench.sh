#!/usr/bin/env bash
# Decoding server and receive client on loopback, each beside python-hl7
# (Debian's python3-hl7) in the same run; the receive client also beside a
# bare ping-pong of the same bytes with no tool in between. The machine may
# be shared: compare the figures of one run with each other, not bare times
# across runs.
#
# Usage: bench/server_bench.sh <build-dir>      (BENCH_SECONDS=3 per load)
#        bench/server_bench.sh --check-peers    (only checks that python-hl7 is here)
# Prints two markdown tables. PYTHON names the interpreter that runs
# python-hl7 (/usr/bin/python3, where Debian's package puts it). Exits with 3,
# having run nothing, when python-hl7 is missing.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
python="${PYTHON:-/usr/bin/python3}"

# Every figure here stands beside python-hl7's, so nothing runs without it.
if ! "$python" -c 'import hl7.mllp' 2>/dev/null; then
  echo "server_bench: the decoding server and receive client benchmarks need python-hl7:" \
    "install python3-hl7 (apt-get install python3-hl7)" >&2
  exit 3
fi
[ "${1:-}" = --check-peers ] && exit 0

build="$(cd "${1:-build/bench}" && pwd)"
kestravon="$build/kestravon"
secs="${BENCH_SECONDS:-3}"
tck="$(getconf CLK_TCK)"

work="$(mktemp -d /tmp/kestravon-bench.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The load tools: built by CMake with -DKESTRAVON_BENCH=ON, else here.
tool() {
  local name="$1"
  if [ -x "$build/bench/$name" ]; then
    echo "$build/bench/$name"
    return
  fi
  c++ -O2 -std=c++20 -I"$here/../src" "$here/$name.cc" "$build/libkestravon_hl7.a" -pthread \
    -o "$work/$name"
  echo "$work/$name"
}
server_load="$(tool server_load)"
device_load="$(tool device_load)"

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_for <name> <pid> <out> <err> <text>: waits up to 10 s until file <out>
# holds <text>. A peer that ends first, or says nothing in that time, has its
# stderr shown here, as the temporary folder goes with this script.
wait_for() {
  local name="$1" pid="$2" out="$3" err="$4" text="$5"
  for _ in $(seq 200); do
    grep -q "$text" "$out" 2>/dev/null && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      grep -q "$text" "$out" 2>/dev/null && return 0
      echo "server_bench: $name ended before it printed '$text'; its stderr:" >&2
      cat "$err" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "server_bench: $name did not print '$text' within 10 s; its stderr:" >&2
  cat "$err" >&2
  kill "$pid" 2>/dev/null || true
  return 1
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# One server under load: $1 = kestravon-raw | kestravon-verbose | python,
# $2 = connections. Prints "<msg/s> <CPU us/msg>".
server_case() {
  local kind="$1" n="$2" port pid name ready result ticks
  port="$(free_port)"
  case "$kind" in
    kestravon-raw) "$kestravon" -s "$port" "$work/log" >"$work/out" 2>"$work/err" &
      name="kestravon -s" ready="Local IP addresses" ;;
    kestravon-verbose) "$kestravon" -s "$port" -v "$work/log" >"$work/out" 2>"$work/err" &
      name="kestravon -s -v" ready="Local IP addresses" ;;
    python) "$python" "$here/python_hl7_server.py" "$port" decode >"$work/out" 2>"$work/err" &
      name="python_hl7_server.py decode" ready="listening" ;;
  esac
  pid=$!
  pids+=("$pid")
  wait_for "$name" "$pid" "$work/out" "$work/err" "$ready"
  result="$("$server_load" "$port" "$n" "$secs")"
  ticks="$(cpu_ticks "$pid")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -f "$work/out" "$work/log" "$work/err"
  awk -v r="$result" -v ticks="$ticks" -v tck="$tck" 'BEGIN {
    split(r, f, /[ =]/); messages = f[4]; rate = f[8];
    printf "%d %.2f\n", rate, ticks * 1e6 / tck / messages }'
}

echo "### Decoding server: framed sample back to back for ${secs} s per connection, stdout and log to files"
echo
echo "| connections | \`-s\` msg/s | CPU µs/msg | \`-s -v\` msg/s | CPU µs/msg | python-hl7 msg/s | CPU µs/msg | raw ÷ python | \`-v\` ÷ python |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for n in 1 8 64; do
  read -r raw raw_cpu < <(server_case kestravon-raw "$n")
  read -r verbose verbose_cpu < <(server_case kestravon-verbose "$n")
  read -r py py_cpu < <(server_case python "$n")
  awk -v n="$n" -v a="$raw" -v ac="$raw_cpu" -v b="$verbose" -v bc="$verbose_cpu" \
      -v p="$py" -v pc="$py_cpu" 'BEGIN {
    printf "| %d | %d | %.2f | %d | %.2f | %d | %.1f | %.0f× | %.0f× |\n", n, a, ac, b, bc, p, pc, a / p, b / p }'
done
echo

# Round trips: "<round trips/s> <us per round trip> <CPU us per round trip>".
rt_fields() {
  awk -v r="$1" -v cpu="${2:-}" 'BEGIN {
    n = split(r, f, /[ =]/); rate = f[6]; us = f[8]; c = (n >= 10) ? f[10] : cpu;
    printf "%d %.2f %s\n", rate, us, (c == "" ? "-" : c) }'
}

port="$(free_port)"
read -r rc rc_us rc_cpu < <(rt_fields "$("$device_load" listen "$port" "$secs" \
  sh -c "exec '$kestravon' -rc 127.0.0.1 $port >'$work/rc.out'")")
rm -f "$work/rc.out"

read -r bare bare_us bare_cpu < <(rt_fields "$("$device_load" bare "$secs")")

port="$(free_port)"
"$python" "$here/python_hl7_server.py" "$port" ack >"$work/py.out" 2>"$work/py.err" &
pypid=$!
pids+=("$pypid")
wait_for "python_hl7_server.py ack" "$pypid" "$work/py.out" "$work/py.err" listening
pyresult="$("$device_load" connect "$port" "$secs")"
pyticks="$(cpu_ticks "$pypid")"
kill "$pypid"
wait "$pypid" 2>/dev/null || true
pycpu="$(awk -v r="$pyresult" -v t="$pyticks" -v tck="$tck" 'BEGIN {
  split(r, f, /[ =]/); printf "%.1f", t * 1e6 / tck / f[2] }')"
read -r py py_us py_cpu < <(rt_fields "$pyresult" "$pycpu")

echo "### Receive client: device sends the framed sample, waits for the ACK packet, ${secs} s"
echo
echo "| peer answering the device | round trips/s | µs per round trip | CPU µs per round trip | time ÷ bare |"
echo "|---|---:|---:|---:|---:|"
awk -v rc="$rc" -v rcu="$rc_us" -v rcc="$rc_cpu" -v b="$bare" -v bu="$bare_us" \
    -v p="$py" -v pu="$py_us" -v pc="$py_cpu" 'BEGIN {
  printf "| `kestravon -rc`, stdout to a file | %d | %.1f | %.1f | %.2f |\n", rc, rcu, rcc, rcu / bu
  printf "| bare ping-pong (fixed ACK, same bytes) | %d | %.1f | - | 1.00 |\n", b, bu
  printf "| python-hl7 server, `create_ack()` | %d | %.1f | %s | %.1f |\n", p, pu, pc, pu / bu
  printf "\nkestravon ÷ python-hl7: %.1f× the round trips per second\n", rc / p }'

#!/usr/bin/env bash
# Two builds of kestravon -p, A and B, compared on the bulk rate in pairs of
# runs: each pair runs A once and B once, in an order drawn afresh per pair,
# so that the machine's load, which drifts during a run, weighs on both alike.
# A difference of a few per cent shows only in many pairs; this prints the
# median of each side, the median of B / A over the pairs with its
# interquartile range, and in how many pairs B was the faster.
#
# Usage: bench/proxy_ab.sh <kestravon-A> <kestravon-B> [<relay_load>]
#        (relay_load defaults to build/bench/bench/relay_load; both sides use
#        the same load tool, so that only the proxy differs)
# PAIRS pairs (20) for each write size in WRITE_KIB ("64 1024"), each run
# BULK_MB MiB (256) from the client to the target. PIN, a CPU list such as
# 4-7, runs the proxy and the load tool under taskset on those CPUs, both
# sides alike. ORDER=alternate runs A then B in every pair instead. RESULTS
# names a file that gets one line per run. The console and the log go to
# files on /tmp, and each run is checked to have printed and logged every
# byte in 4096-byte chunks at most.
set -euo pipefail
shopt -s inherit_errexit

if [ $# -lt 2 ]; then
  echo "usage: bench/proxy_ab.sh <kestravon-A> <kestravon-B> [<relay_load>]" >&2
  exit 2
fi
declare -A binary=([A]="$1" [B]="$2")
load="${3:-build/bench/bench/relay_load}"
for tool in "${binary[A]}" "${binary[B]}" "$load"; do
  if [ ! -x "$tool" ]; then
    echo "proxy_ab: $tool is not an executable" >&2
    exit 1
  fi
done
PAIRS="${PAIRS:-20}"
BULK_MB="${BULK_MB:-256}"
WRITE_KIB="${WRITE_KIB:-64 1024}"
PIN="${PIN:-}"
ORDER="${ORDER:-random}"
RESULTS="${RESULTS:-}"
pin=()
if [ -n "$PIN" ]; then pin=(taskset -c "$PIN"); fi

work="$(mktemp -d /tmp/kestravon-proxy-ab.XXXXXX)"
proxy_pid=""
stop_proxy() {
  if [ -n "$proxy_pid" ]; then
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
    proxy_pid=""
  fi
}
trap 'stop_proxy; rm -rf "$work"' EXIT

payload=$((BULK_MB << 20))
connected='[Proxy] Client connected, proxying...'
closed='[Proxy] Connection closed.'
ticks="$(getconf CLK_TCK)"

# run <side> <write_bytes>: one run; sets run_rate (MB/s), run_cpu (the
# proxy's CPU seconds) and run_chunks
run() {
  local side="$1" write="$2" target listen output banner=""
  target="$("$load" free-port)"
  listen="$("$load" free-port)"
  rm -f "$work"/out "$work"/log
  "${pin[@]}" "${binary[$side]}" -p "$listen" 127.0.0.1 "$target" "$work/log" \
    >"$work/out" 2>"$work/err" &
  proxy_pid=$!
  output="$("${pin[@]}" "$load" bulk "$target" "$listen" "$payload" "$write")"
  # Printed and logged in full once the proxy reports the close.
  for _ in $(seq 1 1000); do
    if grep -q -a -F "$closed" "$work/out" 2>/dev/null; then break; fi
    sleep 0.02
  done
  # utime and stime of the whole process, its ended threads included.
  local cpu
  cpu="$(awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / t }' \
    "/proc/$proxy_pid/stat")"
  stop_proxy
  banner="$(grep -a -c -F 'Forwarding to ' "$work/out" || true)"
  local out_bytes log_bytes chunks head_bytes
  out_bytes="$(stat -c %s "$work/out")"
  log_bytes="$(stat -c %s "$work/log")"
  chunks=$(((log_bytes - payload) / 6))
  # The banner: everything up to the connect line.
  head_bytes="$(grep -a -b -F "$connected" "$work/out" | head -n 1 | cut -d: -f1)"
  if [ "$banner" != 1 ] || [ -z "$head_bytes" ] || [ $(((log_bytes - payload) % 6)) -ne 0 ] ||
    [ "$chunks" -lt $(((payload + 4095) / 4096)) ] ||
    [ "$out_bytes" -ne $((head_bytes + ${#connected} + 1 + payload + 8 * chunks + ${#closed} + 1)) ] ||
    [ "$(tr -d -c x <"$work/log" | wc -c)" -ne "$payload" ]; then
    echo "proxy_ab: $side (${binary[$side]}) did not print and log every byte: console" \
      "$out_bytes bytes, log $log_bytes bytes, payload $payload bytes" >&2
    exit 1
  fi
  rm -f "$work"/out "$work"/log
  run_rate="$(sed -n 's/^rate=\([0-9.]*\) .*/\1/p' <<<"$output")"
  run_cpu="$cpu"
  run_chunks="$chunks"
}

# quantile <q>: the q-quantile (0..1) of the numbers on stdin, interpolated
quantile() {
  sort -g | awk -v q="$1" '{ v[NR] = $1 } END {
    if (NR == 0) exit; h = (NR - 1) * q; i = int(h); f = h - i;
    printf "%.3f\n", v[i + 1] + (i + 1 < NR ? f * (v[i + 2] - v[i + 1]) : 0) }'
}

if [ -n "$RESULTS" ]; then echo "write_kib pair side mb_s proxy_cpu_s chunks" >"$RESULTS"; fi
echo "A: ${binary[A]}"
echo "B: ${binary[B]}"
echo "$PAIRS pairs per write size, $BULK_MB MiB each run, order ${ORDER}${PIN:+, pinned to CPUs $PIN}" \
  "($(nproc) CPUs, $(uname -r))"
echo
echo "| writes | A MB/s | B MB/s | B / A median | B / A IQR | B faster | A CPU s/GB | B CPU s/GB |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
for kib in $WRITE_KIB; do
  rates_a="" rates_b="" ratios="" cpu_a="" cpu_b="" faster=0
  for pair in $(seq 1 "$PAIRS"); do
    order=(A B)
    if [ "$ORDER" = random ] && [ $((RANDOM % 2)) -eq 1 ]; then order=(B A); fi
    declare -A rate=() cpu=()
    for side in "${order[@]}"; do
      run "$side" $((kib << 10))
      rate[$side]="$run_rate"
      cpu[$side]="$run_cpu"
      if [ -n "$RESULTS" ]; then
        echo "$kib $pair $side $run_rate $run_cpu $run_chunks" >>"$RESULTS"
      fi
    done
    rates_a+="${rate[A]}"$'\n'
    rates_b+="${rate[B]}"$'\n'
    cpu_a+="$(awk -v c="${cpu[A]}" -v m="$BULK_MB" 'BEGIN { print c / (m * 1.048576 / 1000) }')"$'\n'
    cpu_b+="$(awk -v c="${cpu[B]}" -v m="$BULK_MB" 'BEGIN { print c / (m * 1.048576 / 1000) }')"$'\n'
    ratios+="$(awk -v a="${rate[A]}" -v b="${rate[B]}" 'BEGIN { print b / a }')"$'\n'
    if awk -v a="${rate[A]}" -v b="${rate[B]}" 'BEGIN { exit !(b > a) }'; then faster=$((faster + 1)); fi
  done
  printf '| %s KiB | %.0f | %.0f | %.3f | %.3f–%.3f | %d of %d | %.2f | %.2f |\n' "$kib" \
    "$(printf '%s' "$rates_a" | quantile 0.5)" "$(printf '%s' "$rates_b" | quantile 0.5)" \
    "$(printf '%s' "$ratios" | quantile 0.5)" "$(printf '%s' "$ratios" | quantile 0.25)" \
    "$(printf '%s' "$ratios" | quantile 0.75)" "$faster" "$PAIRS" \
    "$(printf '%s' "$cpu_a" | quantile 0.5)" "$(printf '%s' "$cpu_b" | quantile 0.5)"
done
echo
echo "MB are 10^6 bytes; CPU is the proxy's user and system time per GB carried (median)."

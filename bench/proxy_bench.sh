#!/usr/bin/env bash
# The proxy's relay on loopback, side by side in one run with socat as a plain
# relay, socat -v (its dump into a file) and a direct connection as the limit.
# kestravon -p writes its console and its log in full, to files on /tmp.
#
# Usage: bench/proxy_bench.sh <build-dir>   (needs <build-dir>/kestravon,
#        <build-dir>/bench/relay_load and socat)
# Sizes: BULK_MB, STREAM_MESSAGES, PINGPONG_SECONDS, REPEAT; socat -v, which
# formats every byte, gets SLOW_BULK_MB and SLOW_STREAM_MESSAGES.
set -euo pipefail
shopt -s inherit_errexit

build="${1:-build/release}"
kestravon="$build/kestravon"
load="$build/bench/relay_load"
for tool in "$kestravon" "$load"; do
  if [ ! -x "$tool" ]; then
    echo "proxy_bench: $tool is not built" >&2
    exit 1
  fi
done
if ! command -v socat >/dev/null; then
  echo "proxy_bench: socat is not installed" >&2
  exit 1
fi

BULK_MB="${BULK_MB:-256}"
SLOW_BULK_MB="${SLOW_BULK_MB:-2}"
STREAM_MESSAGES="${STREAM_MESSAGES:-100000}"
SLOW_STREAM_MESSAGES="${SLOW_STREAM_MESSAGES:-1000}"
PINGPONG_SECONDS="${PINGPONG_SECONDS:-3}"
REPEAT="${REPEAT:-3}"

work="$(mktemp -d /tmp/kestravon-proxy-bench.XXXXXX)"
relay_pid=""

stop_relay() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=""
  fi
}
trap 'stop_relay; rm -rf "$work"' EXIT

# start_relay <kind> <listen_port> <target_port>
start_relay() {
  local kind="$1" listen="$2" target="$3"
  rm -f "$work"/proxy.out "$work"/proxy.err "$work"/proxy.log "$work"/socat-v.err
  case "$kind" in
    direct) ;;
    kestravon)
      "$kestravon" -p "$listen" 127.0.0.1 "$target" "$work/proxy.log" \
        >"$work/proxy.out" 2>"$work/proxy.err" &
      relay_pid=$! ;;
    socat)
      socat "TCP-LISTEN:$listen,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$target" &
      relay_pid=$! ;;
    socat-v)
      socat -v "TCP-LISTEN:$listen,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$target" \
        2>"$work/socat-v.err" &
      relay_pid=$! ;;
  esac
}

# The proxy has printed and logged everything once it reports the close; only
# then are its files complete.
wait_proxy_done() {
  local i
  for i in $(seq 1 500); do
    if grep -q -a -F '[Proxy] Connection closed.' "$work/proxy.out" 2>/dev/null; then return 0; fi
    sleep 0.02
  done
  echo "proxy_bench: the proxy did not report the close" >&2
  return 1
}

# measure <kind> <mode> <amount>: prints the rate of one run
measure() {
  local kind="$1" mode="$2" amount="$3" target listen output
  target="$("$load" free-port)"
  listen="$("$load" free-port)"
  [ "$kind" = direct ] && listen="$target"
  start_relay "$kind" "$listen" "$target"
  output="$("$load" "$mode" "$target" "$listen" "$amount")"
  if [ "$kind" = kestravon ]; then
    wait_proxy_done
    stat -c %s "$work/proxy.out" "$work/proxy.log" >"$work/sizes"
  fi
  stop_relay
  sed -n 's/^rate=\([0-9.]*\) .*/\1/p' <<<"$output"
}

median() { sort -g | sed -n "$(((REPEAT + 1) / 2))p"; }

# Amount of one run of `mode` through `kind`: socat -v formats every byte and
# gets a smaller transfer.
amount() {
  local kind="$1" mode="$2"
  case "$mode" in
    bulk) if [ "$kind" = socat-v ]; then echo $((SLOW_BULK_MB << 20)); else echo $((BULK_MB << 20)); fi ;;
    stream) if [ "$kind" = socat-v ]; then echo "$SLOW_STREAM_MESSAGES"; else echo "$STREAM_MESSAGES"; fi ;;
    pingpong) echo "$PINGPONG_SECONDS" ;;
  esac
}

# The relays take turns within each round, so that a change in the machine's
# load during the run weighs on all of them alike.
kinds=(direct kestravon socat socat-v)
declare -A result
for mode in bulk stream pingpong; do
  for round in $(seq 1 "$REPEAT"); do
    for kind in "${kinds[@]}"; do
      rate="$(measure "$kind" "$mode" "$(amount "$kind" "$mode")")"
      result[$mode.$kind]+="$rate"$'\n'
      if [ "$mode" = bulk ] && [ "$kind" = kestravon ]; then cp "$work/sizes" "$work/bulk-sizes"; fi
    done
  done
done
for key in "${!result[@]}"; do
  result[$key]="$(printf '%s' "${result[$key]}" | median)"
done

# The log holds the payload and a 6-byte tag per chunk; the console a 7-byte
# tag and a line end per chunk, and the banner and status lines.
payload=$((BULK_MB << 20))
{ read -r proxy_out_bytes; read -r proxy_log_bytes; } <"$work/bulk-sizes"
chunks=$(((proxy_log_bytes - payload) / 6))
console_note="payload $payload bytes in $chunks chunks (at least $(((payload + 4095) / 4096))); log $proxy_log_bytes bytes, console $proxy_out_bytes bytes ($((proxy_out_bytes - payload - 8 * chunks)) of banner and status lines)"

label() {
  case "$1" in
    direct) echo "direct connection (the limit)" ;;
    kestravon) echo "\`kestravon -p\`, console and log to files" ;;
    socat) echo "\`socat\` as a plain relay" ;;
    socat-v) echo "\`socat -v\`, dump to a file" ;;
  esac
}

echo
echo "Relay on loopback, median of $REPEAT rounds ($(nproc) CPUs, $(uname -r))"
echo
echo "| relay | bulk MB/s | framed samples MB/s | ping-pong round trips/s |"
echo "|---|---:|---:|---:|"
for kind in "${kinds[@]}"; do
  echo "| $(label "$kind") | ${result[bulk.$kind]} | ${result[stream.$kind]} | ${result[pingpong.$kind]} |"
done
echo
echo "Bulk: $BULK_MB MiB in 1 MiB writes ($SLOW_BULK_MB MiB through socat -v); framed samples:"
echo "$STREAM_MESSAGES back-to-back 951-byte frames, one write each ($SLOW_STREAM_MESSAGES through socat -v);"
echo "ping-pong: a framed sample one way, its ACK packet back, for $PINGPONG_SECONDS s."
echo "Last bulk run of kestravon -p: $console_note."
awk -v b="${result[bulk.kestravon]}" -v d="${result[bulk.direct]}" \
    -v p="${result[pingpong.kestravon]}" -v s="${result[pingpong.socat]}" 'BEGIN {
  printf "Goals: bulk at least half the direct rate: %.0f%% of direct (%s); ", 100 * b / d, (b >= d / 2 ? "met" : "short");
  printf "round trips at least those of plain socat: %.0f%% of socat (%s).\n", 100 * p / s, (p >= s ? "met" : "short");
}'

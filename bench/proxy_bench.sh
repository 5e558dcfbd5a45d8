#!/usr/bin/env bash
# The proxy's relay on loopback, side by side in one run with socat as a plain
# relay, socat -v (its dump into a file) and a direct connection as the limit;
# then the proxy's resident memory with many connections that carried a bulk
# transfer each and went idle. kestravon -p writes its console and its log in
# full, to files on /tmp.
#
# Usage: bench/proxy_bench.sh <build-dir>   (needs <build-dir>/kestravon,
#        <build-dir>/bench/relay_load and socat)
#        bench/proxy_bench.sh --check-peers (only checks that socat is here)
# Exits with 3, having run nothing, when socat is missing.
# Sizes: BULK_MB, STREAM_MESSAGES, PINGPONG_SECONDS, REPEAT; socat -v, which
# formats every byte, gets SLOW_BULK_MB and SLOW_STREAM_MESSAGES. Idle memory:
# IDLE_CONNECTIONS (0 leaves it out), each carrying IDLE_KIB to the target and
# IDLE_BACK_KIB back, then idle for IDLE_SECONDS.
set -euo pipefail
shopt -s inherit_errexit

# socat is the yardstick of the relay's figures, so nothing runs without it.
if ! command -v socat >/dev/null; then
  echo "proxy_bench: the proxy benchmark needs socat: install socat (apt-get install socat)" >&2
  exit 3
fi
[ "${1:-}" = --check-peers ] && exit 0

build="${1:-build/bench}"
kestravon="$build/kestravon"
load="$build/bench/relay_load"
for tool in "$kestravon" "$load"; do
  if [ ! -x "$tool" ]; then
    echo "proxy_bench: $tool is not built" >&2
    exit 1
  fi
done

BULK_MB="${BULK_MB:-256}"
SLOW_BULK_MB="${SLOW_BULK_MB:-2}"
STREAM_MESSAGES="${STREAM_MESSAGES:-100000}"
SLOW_STREAM_MESSAGES="${SLOW_STREAM_MESSAGES:-1000}"
PINGPONG_SECONDS="${PINGPONG_SECONDS:-3}"
REPEAT="${REPEAT:-3}"
IDLE_CONNECTIONS="${IDLE_CONNECTIONS:-1000}"
IDLE_KIB="${IDLE_KIB:-1024}"
IDLE_BACK_KIB="${IDLE_BACK_KIB:-1024}"
IDLE_SECONDS="${IDLE_SECONDS:-1.5}"

# Each idle connection holds two descriptors in the proxy and two in the load
# tool, and three threads in the proxy.
if [ "$IDLE_CONNECTIONS" -gt 0 ]; then
  need_fds=$((2 * IDLE_CONNECTIONS + 64))
  if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$need_fds" ]; then
    hard="$(ulimit -Hn)"
    if [ "$hard" != unlimited ] && [ "$hard" -lt "$need_fds" ]; then
      echo "proxy_bench: $IDLE_CONNECTIONS idle connections need $need_fds descriptors per process;" \
        "the hard limit is $hard (ulimit -Hn), lower IDLE_CONNECTIONS or raise it" >&2
      exit 1
    fi
    ulimit -n "$need_fds"
  fi
  need_threads=$((3 * IDLE_CONNECTIONS + 64))
  for limit in /proc/sys/kernel/threads-max /proc/sys/kernel/pid_max; do
    if [ "$(cat "$limit")" -lt "$need_threads" ]; then
      echo "proxy_bench: $IDLE_CONNECTIONS idle connections need $need_threads threads; $limit is" \
        "$(cat "$limit"), lower IDLE_CONNECTIONS" >&2
      exit 1
    fi
  done
  if [ "$(id -u)" != 0 ] && [ "$(ulimit -u)" != unlimited ] && [ "$(ulimit -u)" -lt "$need_threads" ]; then
    ulimit -u "$need_threads" 2>/dev/null || {
      echo "proxy_bench: $IDLE_CONNECTIONS idle connections need $need_threads threads;" \
        "ulimit -u is $(ulimit -u), lower IDLE_CONNECTIONS" >&2
      exit 1
    }
  fi
fi

work="$(mktemp -d /tmp/kestravon-proxy-bench.XXXXXX)"
# The proxy prints and logs every byte the idle connections carry.
if [ "$IDLE_CONNECTIONS" -gt 0 ]; then
  need_kib=$((2 * IDLE_CONNECTIONS * (IDLE_KIB + IDLE_BACK_KIB) * 1010 / 1000 + (64 << 10)))
  free_kib="$(df -Pk "$work" | awk 'NR == 2 { print $4 }')"
  if [ "$free_kib" -lt "$need_kib" ]; then
    rmdir "$work"
    echo "proxy_bench: the idle connections' console and log need $((need_kib >> 10)) MiB on /tmp;" \
      "$((free_kib >> 10)) MiB are free, lower IDLE_CONNECTIONS" >&2
    exit 1
  fi
fi
relay_pid=""
load_pid=""

stop_relay() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=""
  fi
}
stop_load() {
  if [ -n "$load_pid" ]; then
    kill "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
    load_pid=""
  fi
}
trap 'stop_load; stop_relay; rm -rf "$work"' EXIT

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

# status_kib <pid> <field>: a figure of /proc/<pid>/status, in KiB
status_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }

# Opens IDLE_CONNECTIONS connections through kestravon -p, sends IDLE_KIB
# through each and IDLE_BACK_KIB back, waits until the proxy has printed and
# logged all of it, lets them idle, and reads the proxy's memory. Sets
# idle_rss_kib, idle_hwm_kib, start_rss_kib, idle_threads, closed_rss_kib and
# idle_note.
measure_idle() {
  local target listen n="$IDLE_CONNECTIONS" out=$((IDLE_KIB << 10)) back=$((IDLE_BACK_KIB << 10))
  local i banner payload min_chunks connected_line='[Proxy] Client connected, proxying...'
  target="$("$load" free-port)"
  listen="$("$load" free-port)"
  start_relay kestravon "$listen" "$target"
  for i in $(seq 1 250); do
    grep -q -a -F 'Forwarding to ' "$work/proxy.out" 2>/dev/null && break
    sleep 0.02
  done
  banner="$(size_of "$work/proxy.out")"
  start_rss_kib="$(status_kib "$relay_pid" VmRSS)"

  # The load tool holds the connections open until its standard input ends.
  rm -f "$work/hold"
  mkfifo "$work/hold"
  exec 3<>"$work/hold"
  "$load" idle "$target" "$listen" "$n" "$out" "$back" <"$work/hold" >"$work/idle.out" 3>&- &
  load_pid=$!
  until grep -q '^ready ' "$work/idle.out"; do
    if ! kill -0 "$load_pid" 2>/dev/null; then
      echo "proxy_bench: the idle load failed; the proxy's stderr ends:" >&2
      tail -n 5 "$work/proxy.err" >&2
      return 1
    fi
    sleep 0.05
  done

  # Every byte has reached its end; the proxy prints and logs after it
  # forwards. Complete when the console holds the banner, one connect line
  # per connection and a tag and a line end per logged chunk, and both files
  # hold the payload and at least one chunk per 4096 bytes.
  payload=$((n * (out + back)))
  min_chunks=$((n * ((out + 4095) / 4096 + (back + 4095) / 4096)))
  local console log chunks complete=""
  for i in $(seq 1 600); do
    console="$(size_of "$work/proxy.out")"
    log="$(size_of "$work/proxy.log")"
    chunks=$(((log - payload) / 6))
    if [ "$log" -ge $((payload + 6 * min_chunks)) ] && [ $(((log - payload) % 6)) -eq 0 ] &&
      [ "$console" -eq $((banner + n * (${#connected_line} + 1) + payload + 8 * chunks)) ]; then
      complete=yes
      break
    fi
    sleep 0.05
  done
  if [ -z "$complete" ]; then
    echo "proxy_bench: the proxy did not print and log every chunk (console $console bytes," \
      "log $log bytes, payload $payload bytes); its stderr ends:" >&2
    tail -n 5 "$work/proxy.err" >&2
    return 1
  fi

  sleep "$IDLE_SECONDS"
  idle_rss_kib="$(status_kib "$relay_pid" VmRSS)"
  idle_hwm_kib="$(status_kib "$relay_pid" VmHWM)"
  idle_threads="$(status_kib "$relay_pid" Threads)"
  exec 3>&-
  if ! wait "$load_pid"; then
    load_pid=""
    echo "proxy_bench: the idle load failed at the close" >&2
    return 1
  fi
  load_pid=""
  local closed_lines=0
  for i in $(seq 1 250); do
    closed_lines="$(grep -c -a -F '[Proxy] Connection closed.' "$work/proxy.out" || true)"
    [ "$closed_lines" -ge "$n" ] && break
    sleep 0.02
  done
  closed_rss_kib="$(status_kib "$relay_pid" VmRSS)"
  stop_relay
  idle_note="$(sed -n 's/^ready .*transfer_seconds=\([0-9.]*\) rate=\([0-9.]*\).*/\2 MB\/s over \1 s/p' "$work/idle.out")"
  rm -f "$work"/proxy.out "$work"/proxy.log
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
# Last, so that the page cache it fills does not weigh on the rates.
if [ "$IDLE_CONNECTIONS" -gt 0 ]; then measure_idle; fi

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
if [ "$IDLE_CONNECTIONS" -gt 0 ]; then
  echo
  echo "Idle connections through \`kestravon -p\`, same run"
  echo
  echo "| connections | bulk MB/s (% of direct) | idle RSS MB | KiB per connection | peak RSS MB | threads | RSS after they close MB |"
  echo "|---:|---:|---:|---:|---:|---:|---:|"
  awk -v n="$IDLE_CONNECTIONS" -v b="${result[bulk.kestravon]}" -v d="${result[bulk.direct]}" \
      -v rss="$idle_rss_kib" -v hwm="$idle_hwm_kib" -v start="$start_rss_kib" \
      -v threads="$idle_threads" -v closed="$closed_rss_kib" 'BEGIN {
    mb = 1.024 / 1000;  # per KiB
    printf "| %d | %s (%.0f%%) | %.0f | %.0f | %.0f | %d | %.0f |\n", n, b, 100 * b / d, rss * mb,
      (rss - start) / n, hwm * mb, threads, closed * mb;
  }'
  echo
  awk -v n="$IDLE_CONNECTIONS" -v rss="$idle_rss_kib" -v start="$start_rss_kib" 'BEGIN {
    printf "idle RSS for %d connections: %.0f MB (%.0f KiB per connection)\n", n, rss * 1.024 / 1000, (rss - start) / n;
  }'
  echo "Each carried $IDLE_KIB KiB to the target and $IDLE_BACK_KIB KiB back ($idle_note, every byte"
  echo "checked at its end, every chunk printed and logged), then idled $IDLE_SECONDS s; the proxy"
  echo "held $((start_rss_kib * 1024 / 1000000)) MB at start (per connection: the rest over $IDLE_CONNECTIONS); MB are 10^6 bytes."
  awk -v n="$IDLE_CONNECTIONS" -v rss="$idle_rss_kib" -v b="${result[bulk.kestravon]}" \
      -v d="${result[bulk.direct]}" 'BEGIN {
    goal = 200 * n / 1000;
    printf "Goals: under %.0f MB resident for the %d idle connections (%s), with bulk at least half the direct rate (%s).\n",
      goal, n, (rss * 1.024 / 1000 < goal ? "met" : "short"), (b >= d / 2 ? "met" : "short");
  }'
fi

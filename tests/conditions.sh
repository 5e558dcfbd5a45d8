#!/usr/bin/env bash
# Runs a built test tree under one hostile condition, RUNS times, and prints
# a line per run: the suite must give the same answer under each of them as
# on a quiet machine. The namespace conditions need root (unshare -n).
#
# usage: tests/conditions.sh CONDITION TREE [RUNS]
#   ports   ctest in a network namespace of its own with 300 ephemeral ports
#   buf1m   ctest in a network namespace with the TCP buffers capped at 1 MiB
#   buf61   ctest in a network namespace with kernel 6.1's default TCP buffers
#   twice   every test binary of TREE, two runs of it at once
#   busy    ctest on two CPUs only (CPUS, 0,1 when unset), beside four busy
#           loops on them; runs of other trees may take other pairs at once
# TREE is a build tree: build/release, build/sanitize or build/tsan. Each
# run's output stays in a directory of its own, named on its line, with the
# rhythms the tests timed in its file "figures", summed up on a second line.
set -u
if [ $# -lt 2 ]; then
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
condition=$1
tree=$(realpath "$2")
runs=${3:-1}
logs=$(mktemp -d "${TMPDIR:-/tmp}/kestravon-conditions-XXXXXX")
jobs=$(nproc)
cpus=${CPUS:-0,1}
status=0

for run in $(seq 1 "$runs"); do
  out=$logs/$condition-$run
  mkdir -p "$out/reports"
  # Sanitizer reports land beside the run's output, as make test has them.
  export ASAN_OPTIONS=log_path=$out/reports/asan
  export UBSAN_OPTIONS=log_path=$out/reports/ubsan:print_stacktrace=1
  export TSAN_OPTIONS=log_path=$out/reports/tsan:second_deadlock_stack=1
  export KESTRAVON_FIGURES=$out/figures
  start=$(date +%s)
  case $condition in
    ports | buf1m | buf61)
      case $condition in
        ports) setting='net.ipv4.ip_local_port_range="40000 40299"' ;;
        buf1m) setting='net.ipv4.tcp_rmem="4096 131072 1048576" net.ipv4.tcp_wmem="4096 16384 1048576"' ;;
        buf61) setting='net.ipv4.tcp_rmem="4096 131072 6291456" net.ipv4.tcp_wmem="4096 16384 4194304"' ;;
      esac
      unshare -n bash -c "ip link set lo up && sysctl -qw $setting &&
        cd '$tree' && ctest -j $jobs --output-on-failure" >"$out/ctest.log" 2>&1
      rc=$?
      ;;
    twice)
      rc=0
      for binary in "$tree"/tests/*_tests; do
        name=$(basename "$binary")
        "$binary" >"$out/$name.1.log" 2>&1 &
        first=$!
        "$binary" >"$out/$name.2.log" 2>&1 &
        second=$!
        wait $first || rc=1
        wait $second || rc=1
      done
      ;;
    busy)
      loops=()
      for _ in 1 2 3 4; do
        taskset -c "$cpus" bash -c 'while :; do :; done' &
        loops+=($!)
      done
      (cd "$tree" && taskset -c "$cpus" ctest -j 2 --output-on-failure) >"$out/ctest.log" 2>&1
      rc=$?
      kill "${loops[@]}"
      wait "${loops[@]}" 2>/dev/null
      ;;
    *)
      echo "unknown condition: $condition" >&2
      exit 2
      ;;
  esac
  if [ -n "$(ls -A "$out/reports")" ]; then rc="$rc, sanitizer reports"; fi
  failed=$(grep -h '^\[  FAILED  \] [^ ]*\.[^ ]* (' "$out"/*.log 2>/dev/null | sed 's/ (.*//;s/.* //' |
    sort -u | tr '\n' ' ')
  echo "$condition $run: exit $rc, $(($(date +%s) - start)) s${failed:+, failed: $failed}; $out"
  if [ -s "$out/figures" ]; then
    sort -k1,1 -k2,2n "$out/figures" | awk '$1 != name { if (name) print "  " name " " low "-" high " s (" n ")";
        name = $1; low = $2; n = 0 } { high = $2; n++ }
      END { print "  " name " " low "-" high " s (" n ")" }' | tr -d '\n'
    echo
  fi
  [ "$rc" = 0 ] || status=1
done
exit $status

#!/usr/bin/env bash
# Network benchmarks on loopback, each side by side with its peers in one run.
# Usage: bench/net_bench.sh <build-dir>   (make bench-net)
#
# Each benchmark is asked first whether its peers are here. One whose peer is
# missing is skipped at once, with the Debian package to install, and the
# others still run; the run then ends with 3 and names what it skipped, so
# that a script does not take a part for the whole.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build/bench}"

scripts=()
skipped=()
for script in "$here"/server_bench.sh "$here"/proxy_bench.sh; do
  [ -x "$script" ] || continue
  status=0
  missing="$("$script" --check-peers 2>&1)" || status=$?
  case "$status" in
    0) scripts+=("$script") ;;
    3) echo "$missing" >&2
       skipped+=("$missing") ;;
    *) echo "$missing" >&2
       exit "$status" ;;
  esac
done

for script in "${scripts[@]}"; do
  "$script" "$build"
done

if [ ${#skipped[@]} -gt 0 ]; then
  echo >&2
  echo "net_bench: not every benchmark ran; skipped for a missing peer:" >&2
  printf '  %s\n' "${skipped[@]}" >&2
  exit 3
fi

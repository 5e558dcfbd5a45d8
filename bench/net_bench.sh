#!/usr/bin/env bash
# Network benchmarks on loopback, each side by side with its peers in one run.
# Usage: bench/net_bench.sh <build-dir>   (make bench-net)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build/bench}"
for script in "$here"/server_bench.sh "$here"/proxy_bench.sh; do
  if [ -x "$script" ]; then
    "$script" "$build"
  fi
done

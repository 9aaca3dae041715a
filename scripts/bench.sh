#!/usr/bin/env bash
# Runs every benchmark program of the build briefly and prints its figures.
set -euo pipefail
build="$1"
mapfile -t benches < <(find "$build" -maxdepth 4 -type f -name 'bench_*' -perm -u+x | sort)
for b in "${benches[@]}"; do
  echo "bench: $(basename "$b")"
  "$b" --benchmark_min_time=0.2 2>&1 | grep -vE '^\*\*\*|^-+$' || { echo "bench: $(basename "$b") failed"; exit 1; }
done

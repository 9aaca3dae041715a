#!/usr/bin/env bash
# Runs every benchmark program of the build briefly and prints its figures, each headed by the
# machine's load (figures taken under load are not comparable with quiet ones). A second argument
# picks the programs whose name contains it, e.g. `scripts/bench.sh build media_session` for the
# voice session's stage table, end-to-end pair and CPU table.
set -euo pipefail
build="$1"
pick="${2:-}"
mapfile -t benches < <(find "$build" -maxdepth 4 -type f -name 'bench_*' -perm -u+x | sort)
for b in "${benches[@]}"; do
  name="$(basename "$b")"
  [[ -n "$pick" && "$name" != *"$pick"* ]] && continue
  echo "bench: $name (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  "$b" --benchmark_min_time=0.2 2>&1 | grep -vE '^\*\*\*|^-+$' || { echo "bench: $name failed"; exit 1; }
done

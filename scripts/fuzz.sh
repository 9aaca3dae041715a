#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each over its seed corpus for a share of the time given.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="$here/build-fuzz"
CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$build" -G Ninja -DWJ_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target wj_fuzzers
mapfile -t targets < <(find "$build" -maxdepth 4 -type f -name 'fuzz_*' -perm -u+x | sort)
((${#targets[@]})) || { echo "no fuzz targets"; exit 0; }
share=$(( seconds / ${#targets[@]} )); ((share > 0)) || share=1
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  seeds="$here/$(cat "$t.seeds" 2>/dev/null || echo none)"
  work="$build/corpus-$name"; mkdir -p "$work"
  echo "fuzz: $name for ${share}s"
  ASAN_OPTIONS=detect_leaks=1 "$t" -max_total_time="$share" -print_final_stats=0 \
    -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/" "$work" "$seeds" 2>"$build/$name.log" \
    || { tail -50 "$build/$name.log"; echo "fuzz: $name failed"; exit 1; }
  grep -E '^(Done|#[0-9]+ +DONE)' "$build/$name.log" | tail -1 || true
done

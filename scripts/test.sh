#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the one command behind CI.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

bash scripts/install-deps.sh

jobs="$(nproc)"
build="${WJ_BUILD_DIR:-$here/build}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

# Fuzzers: a separate clang tree with sanitizers, run for a bounded time over the seed corpora.
if [ "${WJ_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh "${WJ_FUZZ_SECONDS:-60}"
fi

# Benchmarks print their figures; they are measurements, not pass/fail checks.
if [ "${WJ_SKIP_BENCH:-0}" != 1 ]; then
  bash scripts/bench.sh "$build"
fi

cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600

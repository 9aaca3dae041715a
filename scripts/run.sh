#!/usr/bin/env bash
# Runs the client against the local test service (scripts/run-with-service.sh): the service with two
# seeded accounts, the command for a second client printed, wj-desktop started pointed at it with
# --server/--pin on a fresh data folder, and the service stopped by its process id when it ends.
# Arguments are passed on to wj-desktop. Installs and builds what is missing first.
set -u
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WJ_BUILD_DIR:-$root/build}"
service="$build/tests/service/wj-test-service"
client="$build/crates/wj-desktop/wj-desktop"
# Everything it needs is installed and built first (quick when nothing changed).
bash "$root/scripts/install-deps.sh" >&2 || exit 1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" --target wj-desktop wj-test-service >&2 || exit 1

exec bash "$root/scripts/run-with-service.sh" "$service" "$client" "$@"

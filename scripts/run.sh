#!/usr/bin/env bash
# Runs the client against the local test service: starts the service with a seeded account (and
# prints its login and password), starts wj-desktop pointed at it with --server/--pin on a fresh
# data folder, and stops the service by its process id when the client ends.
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

P="$(mktemp -d "${TMPDIR:-/tmp}/wj-run.XXXXXX")"
login="tester"
password="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
service_pid=""
stop() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  rm -rf "$P"
}
trap stop EXIT
trap 'exit 130' INT TERM

"$service" --no-ipv6 --seed-user "$login:$password" >"$P/service.out" 2>"$P/service.log" &
service_pid=$!
for _ in $(seq 1 200); do
  [ -s "$P/service.out" ] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.05
done
line="$(head -n1 "$P/service.out" 2>/dev/null)"
if [ -z "$line" ]; then
  echo "run: the local test service did not start:" >&2
  cat "$P/service.log" >&2
  exit 1
fi
url="$(printf '%s' "$line" | sed -n 's/.*"base_url":"\([^"]*\)".*/\1/p')"
pin="$(printf '%s' "$line" | sed -n 's/.*"pin":"\([0-9a-f]*\)".*/\1/p')"

echo "Local test service: $url"
echo "  login:    $login"
echo "  password: $password"
echo "Data folder: $P/data (removed when the client ends)"
"$client" --server "$url" --pin "$pin" --data-dir "$P/data" "$@"

#!/usr/bin/env bash
# The whole-program test environment: a private X server (Xvfb), a private D-Bus session with an
# unlocked gnome-keyring, a PulseAudio server with null devices, and optionally the local test
# service with a seeded account. Everything lives in one temporary folder and is stopped by its
# process id when the command ends.
#
# Usage: with-desktop-env.sh [--service <wj-test-service> [--seed-user LOGIN:PASSWORD]] [--] <command> [args...]
# With --service the command sees WJ_SERVICE_URL, WJ_SERVICE_PIN, WJ_SERVICE_LOGIN and
# WJ_SERVICE_PASSWORD.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
service_bin=""
seed="tester:tester-password-1"
while [ $# -gt 0 ]; do
  case "$1" in
    --service) service_bin="$2"; shift 2 ;;
    --seed-user) seed="$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: with-desktop-env.sh [--service BIN [--seed-user L:P]] [--] command [args...]" >&2
  exit 2
fi

P="$(mktemp -d "${TMPDIR:-/tmp}/wj-desktop-env.XXXXXX")"
export HOME="$P/home" XDG_CACHE_HOME="$P/cache" XDG_RUNTIME_DIR="$P/xdg" XDG_CONFIG_HOME="$P/config"
export XDG_DATA_HOME="$P/home/.local/share"
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
mkdir -m700 -p "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS SDL_VIDEODRIVER PULSE_SERVER PULSE_COOKIE

pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$P"
}
fail() {
  echo "with-desktop-env: $1" >&2
  [ -n "${2:-}" ] && cat "$2" >&2 2>/dev/null
  stop_all
  exit 1
}

# X server. It stays as it is when its last client leaves: a server that resets then turns away
# whoever connects in that moment, which is how one program after another connects here.
exec 3>"$P/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset >"$P/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 1 600); do [ -s "$P/display" ] && break; sleep 0.05; done
[ -s "$P/display" ] || fail "Xvfb did not start" "$P/xvfb.log"
export DISPLAY=":$(head -n1 "$P/display")"

# Sound server with null devices.
pulseaudio --daemonize=yes --use-pid-file=yes -n -F "$here/pulse-test.pa" --exit-idle-time=-1 \
  --log-target="file:$P/pulse.log" >"$P/pulse-start.log" 2>&1
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
for _ in $(seq 1 600); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info >/dev/null 2>&1 || fail "the sound server did not start" "$P/pulse-start.log"
pids+=("$(cat "$XDG_RUNTIME_DIR/pulse/pid")")

# Local test service.
if [ -n "$service_bin" ]; then
  "$service_bin" --no-ipv6 --seed-user "$seed" >"$P/service.out" 2>"$P/service.log" &
  pids+=($!)
  for _ in $(seq 1 600); do [ -s "$P/service.out" ] && break; sleep 0.05; done
  line="$(head -n1 "$P/service.out")"
  [ -n "$line" ] || fail "the test service did not start" "$P/service.log"
  export WJ_SERVICE_URL="$(printf '%s' "$line" | sed -n 's/.*"base_url":"\([^"]*\)".*/\1/p')"
  export WJ_SERVICE_PIN="$(printf '%s' "$line" | sed -n 's/.*"pin":"\([0-9a-f]*\)".*/\1/p')"
  export WJ_SERVICE_LOGIN="${seed%%:*}"
  rest="${seed#*:}"
  export WJ_SERVICE_PASSWORD="${rest%%:*}"
fi

# The command runs inside a private session bus with an unlocked keyring.
dbus-run-session -- bash -c 'echo -n pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
  bash "$@"
status=$?
stop_all
exit $status

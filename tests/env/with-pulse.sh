#!/usr/bin/env bash
# Runs a test program against a private PulseAudio server with null devices and virtual
# microphones (pulse-test.pa). Usage: with-pulse.sh <program> [args...]
set -u
here="$(cd "$(dirname "$0")" && pwd)"
P="$(mktemp -d "${TMPDIR:-/tmp}/wj-pulse.XXXXXX")"
export HOME="$P/home" XDG_RUNTIME_DIR="$P/xdg" XDG_CONFIG_HOME="$P/home/.config"
mkdir -p "$HOME"
mkdir -p -m700 "$XDG_RUNTIME_DIR"
unset PULSE_SERVER PULSE_COOKIE

pulseaudio --daemonize=yes --use-pid-file=yes -n -F "$here/pulse-test.pa" --exit-idle-time=-1 \
  --log-target="file:$P/pulse.log" >"$P/start.log" 2>&1
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
ready=0
for _ in $(seq 1 600); do
  if pactl info >/dev/null 2>&1; then ready=1; break; fi
  sleep 0.05
done
pid="$(cat "$XDG_RUNTIME_DIR/pulse/pid" 2>/dev/null || true)"

stop() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null
  fi
  rm -rf "$P"
}

if [ "$ready" != 1 ]; then
  echo "with-pulse: the sound server did not start" >&2
  cat "$P/start.log" "$P/pulse.log" >&2 2>/dev/null
  stop
  exit 1
fi

"$@"
rc=$?
if [ "$rc" != 0 ] && [ -f "$P/pulse.log" ]; then
  echo "with-pulse: server log tail:" >&2
  tail -n 30 "$P/pulse.log" >&2
fi
stop
exit "$rc"

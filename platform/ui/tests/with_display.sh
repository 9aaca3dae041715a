#!/usr/bin/env bash
# Runs a window test ($1) on a private X server inside its own D-Bus session, then stops
# what it started. HOME and the caches live in a temporary folder.
set -u
test_bin="$1"
shift
P="$(mktemp -d /tmp/wj-ui-display.XXXXXX)"
export HOME="$P/home" XDG_CACHE_HOME="$P/cache" XDG_RUNTIME_DIR="$P/xdg" XDG_CONFIG_HOME="$P/config"
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME"
mkdir -m700 -p "$XDG_RUNTIME_DIR"
# -noreset: a server that resets when its last client leaves turns away whoever connects in
# that moment, which is when the next test connects.
exec 3>"$P/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset >"$P/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 600); do
  [ -s "$P/display" ] && break
  sleep 0.05
done
if [ ! -s "$P/display" ]; then
  echo "Xvfb did not start" >&2
  cat "$P/xvfb.log" >&2
  kill "$xvfb_pid" 2>/dev/null
  rm -rf "$P"
  exit 1
fi
export DISPLAY=":$(head -n1 "$P/display")"
unset SDL_VIDEODRIVER
dbus-run-session -- "$test_bin" "$@"
status=$?
kill "$xvfb_pid" 2>/dev/null
wait "$xvfb_pid" 2>/dev/null
rm -rf "$P"
exit $status

#!/usr/bin/env bash
# Runs the keyring test binary ($1) against a gnome-keyring on a private D-Bus session, then once more
# with no Secret Service at all. Everything lives in a private folder and is stopped afterwards.
set -u
bin="$1"
P="$(mktemp -d)"
trap 'rm -rf "$P"' EXIT
export HOME="$P/home" XDG_RUNTIME_DIR="$P/xdg" XDG_DATA_HOME="$P/home/.local/share"
mkdir -p "$HOME" && mkdir -p -m700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY

status=0
dbus-run-session -- bash -c '
  echo -n pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  "$0" --gtest_filter="-NoService.*" || exit 1
  WJ_KEYRING_PHASE=reload "$0" --gtest_filter="KeyringStore.TokenSurvivesIntoANewProcess"
' "$bin" || status=1

# A session bus that knows no services at all, so nothing can start a Secret Service on demand.
cat >"$P/bare-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$P</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-run-session --config-file="$P/bare-bus.conf" -- "$bin" --gtest_filter="NoService.*" || status=1
exit $status

#!/usr/bin/env bash
# Runs a test program ($1) twice: on a private D-Bus bus that stands in for the system bus, where the
# test puts its own stand-in services, and then with no system bus at all.
set -u
bin="$1"
shift
P="$(mktemp -d "${TMPDIR:-/tmp}/wj-bus.XXXXXX")"
trap 'rm -rf "$P"' EXIT
export HOME="$P/home"
mkdir -p "$HOME"
unset DBUS_SESSION_BUS_ADDRESS

status=0
dbus-run-session -- bash -c 'DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" exec "$@"' _ "$bin" "$@" || status=1
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$P/no-bus" "$bin" --gtest_filter='Priority.WithoutRealtimeKit*' "$@" || status=1
exit $status

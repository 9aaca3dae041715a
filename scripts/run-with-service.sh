#!/usr/bin/env bash
# Starts the local test service with two seeded accounts, prints both and the one command that
# starts a second client as the second person, then runs the client as the first person on a fresh
# data folder. When that client ends, the service is stopped by its process id and the run's folder
# (both data folders, the second person's voice) is removed.
# Usage: run-with-service.sh <wj-test-service> <wj-desktop> [client arguments...]
set -u
if [ $# -lt 2 ]; then
  echo "usage: run-with-service.sh <wj-test-service> <wj-desktop> [client arguments...]" >&2
  exit 2
fi
service="$1"
client="$2"
shift 2

P="$(mktemp -d "${TMPDIR:-/tmp}/wj-run.XXXXXX")" || exit 1
first="tester"
second="friend"
new_password() { head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
first_password="$(new_password)"
second_password="$(new_password)"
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

"$service" --no-ipv6 --seed-user "$first:$first_password" --seed-user "$second:$second_password" \
  >"$P/service.out" 2>"$P/service.log" &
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

# The second person's microphone: about seven minutes of Russian speech. Every join of a room
# plays it from the start.
voice="$P/second-voice.wav"
for n in $(seq 1 60); do
  echo "Раз, два, три. Проверка связи. Меня слышно? Я говорю из второго окна, фраза номер $n."
done >"$P/second-voice.txt"
if ! espeak-ng -v ru -f "$P/second-voice.txt" -w "$voice" 2>"$P/espeak.log"; then
  echo "run: the second person's voice could not be made (espeak-ng; scripts/install-deps.sh installs it):" >&2
  cat "$P/espeak.log" >&2
  exit 1
fi
# The second client signs in by itself through the scripted driver; the folder is the user's own.
printf 'type login %s\ntype password %s\npress login\n' "$second" "$second_password" \
  >"$P/second-sign-in.script"
# Its own sound goes nowhere: the person hears the room through the first client.
second_command="$(printf '%q ' "$client" --server "$url" --pin "$pin" --data-dir "$P/second" \
  --audio-in "$voice" --audio-out /dev/null --autopilot "$P/second-sign-in.script")"

echo "Local test service: $url"
echo "First person, in the window that opens now:"
echo "  login:    $first"
echo "  password: $first_password"
echo "Second person: run this in another terminal while this window is open. It signs in by itself"
echo "and, in a voice room, talks from a recorded voice:"
echo "  login:    $second"
echo "  password: $second_password"
echo "  ${second_command% }"
echo "Run folder: $P (removed, and the service stopped, when the first window closes)"
"$client" --server "$url" --pin "$pin" --data-dir "$P/first" "$@"

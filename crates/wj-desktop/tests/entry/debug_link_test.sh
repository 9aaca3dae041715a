#!/usr/bin/env bash
# The program carries no debug information of its own but a link to <program>.debug beside it,
# through which gdb finds the source lines of its functions.
set -u
program="$1"
fail() { echo "debug link: $1" >&2; exit 1; }
[ -f "$program.debug" ] || fail "no $program.debug"
sections="$(readelf -S -W "$program")" || fail "readelf failed on $program"
grep -q '\.gnu_debuglink' <<<"$sections" || fail "$program has no debug link"
grep -q '\.debug_info' <<<"$sections" && fail "$program still carries its debug information"
link="$(readelf -p .gnu_debuglink "$program" | sed -n 's/^ *\[ *0\] *//p')"
[ "$link" = "$(basename "$program").debug" ] || fail "the link names '$link'"
readelf -S -W "$program.debug" | grep -q '\.debug_line' || fail "$program.debug has no line tables"
# Symbols stay in the program: a backtrace names functions even without the debug file.
nm "$program" | grep -q 'run_program' || fail "$program lost its symbols"
where="$(gdb -batch -nx -ex 'info line wj_desktop::run_program' "$program" 2>&1)"
grep -q 'program\.cpp' <<<"$where" || fail "gdb found no source line: $where"
echo "ok: $where"

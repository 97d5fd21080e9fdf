#!/bin/sh
# Runs a GoogleTest program under Wine in a virtual desktop of the given size
# (WIDTHxHEIGHT), on an Xvfb server of its own. Wine's default desktop keeps
# the display of whichever process started it first, so a desktop of our own
# gives the tests a known work area. Wine does not pass the program's exit
# status back through the desktop, so the verdict is read from gtest's report.
#   wine_desktop.sh WINE SIZE SKIP_EXIT PROGRAM [ARGS...]
set -eu
wine=$1 size=$2 skip_exit=$3 program=$4; shift 4
command -v Xvfb >/dev/null || { echo "wine_desktop: Xvfb is not installed" >&2; exit 1; }
dir=$(mktemp -d)
xvfb=
trap '[ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; }; rm -rf "$dir"' EXIT
mkfifo "$dir/fd"
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$dir/fd" >/dev/null 2>&1 &
xvfb=$!
read -r display <"$dir/fd" || true
[ -n "$display" ] || { echo "wine_desktop: Xvfb did not start" >&2; exit 1; }
# "Suite.Test" for each test case of a GoogleTest XML file whose line matches the pattern.
cases() {
  awk -v want="$2" '
    /<testsuite / { match($0, /name="[^"]*"/); suite = substr($0, RSTART + 6, RLENGTH - 7) }
    /<testcase / && $0 ~ want { match($0, /name="[^"]*"/); print suite "." substr($0, RSTART + 6, RLENGTH - 7) }
  ' "$1" | sort
}
# Runs the program in a desktop of its own, its report going to the given file.
in_desktop() {
  xml=$1; shift
  DISPLAY=:$display "$wine" explorer "/desktop=lumaq-test-$$,$size" "$program" \
    "--gtest_output=xml:Z:$(printf '%s' "$xml" | tr / '\\\\')" "$@" </dev/null || true
  [ -f "$xml" ] || { echo "wine_desktop: the program left no report (did it crash?)" >&2; exit 1; }
}
# Every test the program holds must be in its report: a run that stops early, or runs none, fails.
in_desktop "$dir/list.xml" --gtest_list_tests "$@"
cases "$dir/list.xml" . >"$dir/expected"
[ -s "$dir/expected" ] || { echo "wine_desktop: the program lists no tests" >&2; exit 1; }
report="$dir/report.xml"
in_desktop "$report" "$@"
cases "$report" 'status="run"' >"$dir/ran"
missing=$(comm -23 "$dir/expected" "$dir/ran")
[ -z "$missing" ] || { echo "wine_desktop: these tests did not run:" $missing >&2; exit 1; }
# The first line after the XML declaration is the summary of all suites.
summary=$(grep -m1 '<testsuites ' "$report")
case "$summary" in *' failures="0"'*' errors="0"'*) ;; *) echo "wine_desktop: $summary" >&2; exit 1 ;; esac
# As the tests' own main does: a run in which a test skipped itself counts as skipped (SKIP_EXIT).
skipped=$(cases "$report" 'result="skipped"')
[ -z "$skipped" ] || { echo "wine_desktop: skipped:" $skipped; exit "$skip_exit"; }
echo "wine_desktop: $(wc -l <"$dir/ran") tests passed"

#!/bin/sh
# Runs a GoogleTest program under Wine in a virtual desktop of the given size
# (WIDTHxHEIGHT), on an Xvfb server of its own. Wine's default desktop keeps
# the display of whichever process started it first, so a desktop of our own
# gives the tests a known work area. Wine does not pass the program's exit
# status back through the desktop, so the verdict is read from gtest's report.
#   wine_desktop.sh WINE SIZE PROGRAM [ARGS...]
set -eu
wine=$1 size=$2 program=$3; shift 3
command -v Xvfb >/dev/null || { echo "wine_desktop: Xvfb is not installed" >&2; exit 1; }
dir=$(mktemp -d)
xvfb=
trap '[ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; }; rm -rf "$dir"' EXIT
mkfifo "$dir/fd"
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$dir/fd" >/dev/null 2>&1 &
xvfb=$!
read -r display <"$dir/fd" || true
[ -n "$display" ] || { echo "wine_desktop: Xvfb did not start" >&2; exit 1; }
report="$dir/report.xml"
DISPLAY=:$display "$wine" explorer "/desktop=lumaq-test-$$,$size" "$program" \
  "--gtest_output=xml:Z:$(printf '%s' "$report" | tr / '\\\\')" "$@" </dev/null || true
[ -f "$report" ] || { echo "wine_desktop: the program left no report (did it crash?)" >&2; exit 1; }
# The first line after the XML declaration is the summary of all suites.
summary=$(grep -m1 '<testsuites ' "$report")
case "$summary" in *' failures="0"'*' errors="0"'*) exit 0 ;; esac
echo "wine_desktop: $summary" >&2
exit 1

#!/bin/sh
# Runs the leaking program under the project's leak suppressions and passes only when the sanitizer reports
# the leak by our own frame and fails the run for it.
#   expect_leak.sh PROGRAM SUPPRESSIONS FRAME
set -u
program=$1 suppressions=$2 frame=$3
out=$(ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 LSAN_OPTIONS=suppressions=$suppressions:print_suppressions=0 \
  "$program" 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -ne 0 ] || { echo "expect_leak: the run ended with 0: the leak was not reported"; exit 1; }
printf '%s\n' "$out" | grep -q "Direct leak" || { echo "expect_leak: no direct leak reported"; exit 1; }
printf '%s\n' "$out" | grep -q "in $frame" || { echo "expect_leak: the report does not name $frame"; exit 1; }
echo "expect_leak: reported by $frame"

#!/usr/bin/env bash
# An invitation link opened by the desktop's openers reaches the running instance.
#
# For each opener (xdg-open in its generic mode, with no desktop detected, and gio open) it starts the program in
# a fresh home on a virtual display, opens a made-up invitation link with the opener, and waits until the running
# instance has taken it (its saved set-up appears). The first start also checks the window: its class matches the
# launcher, it has an icon; and the handler: an installed launcher is the handler with no entry of the user's
# beside it, otherwise the user's handler entry starts the program unquoted.
#
# Usage: openers.sh [--stage BUILD_DIR] [--shots DIR] PROGRAM
#   --stage  install BUILD_DIR into a scratch prefix first and put it on PATH and XDG_DATA_DIRS, as a package
#            would; its launcher must then be the handler, which starts the staged copy, not PROGRAM
#   --shots  save a screenshot of the window under a small window manager (icewm) there
# Ends 0 when all passed, 1 on a failure, 77 when a tool it needs is missing.
set -uo pipefail

STAGE="" SHOTS=""
while [ $# -gt 1 ]; do
  case $1 in
    --stage) STAGE=$2; shift 2 ;;
    --shots) SHOTS=$2; shift 2 ;;
    *) break ;;
  esac
done
PROGRAM=${1:?usage: openers.sh [--stage BUILD_DIR] [--shots DIR] PROGRAM}
START_S=30
TAKE_S=30

for tool in Xvfb xdotool xprop xdg-open gio python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/bootstrap)"; exit 77; }
done

WORK=$(mktemp -d /tmp/lumaq-openers-XXXXXX)
APP_PID="" XVFB_PID="" WM_PID=""
passed=0 failed=0
cleanup() {
  for pid in $APP_PID $WM_PID $XVFB_PID; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
check() {  # check NAME COMMAND...
  if "${@:2}"; then passed=$((passed + 1)); echo "ok: $1"; else failed=$((failed + 1)); echo "FAILED: $1"; fi
}
wait_until() {  # wait_until SECONDS COMMAND...
  local i
  for ((i = 0; i < $1 * 5; i++)); do "${@:2}" && return 0; sleep 0.2; done
  "${@:2}"
}

EXPECTED=$PROGRAM
if [ -n "$STAGE" ]; then
  cmake --install "$STAGE" --prefix "$WORK/usr" >/dev/null || { echo "FAILED: installing $STAGE"; exit 1; }
  export PATH=$WORK/usr/bin:$PATH XDG_DATA_DIRS=$WORK/usr/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}
  EXPECTED=$WORK/usr/bin/lumaq-customer
fi

# The program's installed launcher, when there is one: it is then the handler, and the user gets no entry.
LAUNCHER=""
IFS=: read -ra data_dirs <<<"${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
for d in "${data_dirs[@]}"; do
  if [ -f "$d/applications/lumaq-customer.desktop" ]; then LAUNCHER=$d/applications/lumaq-customer.desktop; break; fi
done

Xvfb -displayfd 3 -screen 0 1366x900x24 -nolisten tcp 3>"$WORK/display" >/dev/null 2>&1 &
XVFB_PID=$!
wait_until 15 grep -q '^[0-9]' "$WORK/display" || { echo "skipped: Xvfb did not start"; exit 77; }
export DISPLAY=":$(head -n1 "$WORK/display")"
if [ -n "$SHOTS" ] && command -v icewm >/dev/null; then
  HOME=$WORK icewm >/dev/null 2>&1 &
  WM_PID=$!
fi
# No desktop is detected: xdg-open takes its generic road, the one that runs the handler's Exec itself.
unset XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP DESKTOP_SESSION GNOME_DESKTOP_SESSION_ID KDE_FULL_SESSION \
  MATE_DESKTOP_SESSION_ID WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS BROWSER
export ASAN_OPTIONS=detect_leaks=0  # the desktop libraries' own allocations at exit are not ours

# A well-formed invitation whose one node is on the loopback; nothing answers there, which is fine: the running
# instance saves the enrolment before it dials.
made_up_link() {
  python3 -c '
import base64, json, os
key = lambda: base64.b64encode(os.urandom(32)).decode()
payload = {"v": 1, "k": key(), "i": "10.201.0.2", "n": [{"e": "127.0.0.1:9", "k": key(), "i": "10.201.0.1"}]}
text = json.dumps(payload, separators=(",", ":")).encode()
print("lumaq-control://invite/" + base64.urlsafe_b64encode(text).rstrip(b"=").decode())'
}

window_checks() {  # the first start's window and handler entry
  local win entry
  win=$(wait_until 15 xdotool search --name '^lumaq control$' 2>/dev/null | head -n1)
  check "the window is shown" test -n "$win"
  [ -n "$win" ] || return
  check "its class matches the launcher's StartupWMClass" \
    grep -qx 'WM_CLASS(STRING) = "lumaq-customer", "lumaq-customer"' <(xprop -id "$win" WM_CLASS)
  check "it has an icon (_NET_WM_ICON)" grep -q '^_NET_WM_ICON(CARDINAL) = ' <(xprop -id "$win" _NET_WM_ICON)
  entry=$HOME/.local/share/applications/lumaq-control-handler.desktop
  if [ -n "$LAUNCHER" ]; then
    check "beside the installed launcher the user gets no handler entry of its own" test ! -e "$entry"
    check "xdg-mime names the installed launcher" \
      test "$(xdg-mime query default x-scheme-handler/lumaq-control)" = lumaq-customer.desktop
  else
    check "the handler entry starts $EXPECTED, unquoted" grep -qx "Exec=$EXPECTED %u" "$entry"
    check "the handler entry is passed over once $EXPECTED is gone" grep -qx "TryExec=$EXPECTED" "$entry"
  fi
  if [ -n "$WM_PID" ]; then
    sleep 2
    mkdir -p "$SHOTS" && import -window root "$SHOTS/window-under-icewm.png" && echo "screenshot: $SHOTS/window-under-icewm.png"
  fi
}

open_with() {  # open_with NAME COMMAND...: a fresh home, the program, then the opener
  local name=$1 home=$WORK/home-$1 rc
  shift
  mkdir -p "$home/run" && chmod 0700 "$home/run"
  export HOME=$home XDG_RUNTIME_DIR=$home/run
  unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
  local data=$home/.local/share/lumaq-customer
  "$PROGRAM" >"$home/app.out" 2>&1 &
  APP_PID=$!
  if ! wait_until "$START_S" test -s "$data/running.json"; then
    check "$name: the program started" false
    sed 's/^/  /' "$home/app.out" "$data/lumaq-customer.log" 2>/dev/null
    return
  fi
  [ "$name" = xdg-open ] && window_checks
  "$@" "$(made_up_link)" >"$home/opener.out" 2>&1
  rc=$?
  check "$name: the opener succeeded" test "$rc" -eq 0
  [ "$rc" -eq 0 ] || sed 's/^/  /' "$home/opener.out"
  check "$name: the running instance took the link" wait_until "$TAKE_S" test -s "$data/state.bin"
  kill -TERM "$APP_PID" 2>/dev/null
  wait "$APP_PID"
  check "$name: the instance ended normally" test $? -eq 0
  APP_PID=""
}

open_with xdg-open xdg-open
open_with gio gio open

echo "openers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

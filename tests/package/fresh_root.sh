#!/usr/bin/env bash
# The Debian package on a fresh Debian 12: a minimal root made with mmdebstrap from the machine's own apt
# sources. First `apt-get install --no-install-recommends ./<deb>` (which fetches its dependencies): GIO's openers
# find the handler of lumaq-control: links, then it is purged. Then `apt-get install ./<deb>` with what it
# recommends: the installed program's self-test and handler lookup there, a start that takes back an earlier
# version's handler entry of the user's, then the purge, after which no handler of lumaq-control: links is left
# and only what is the user's stays. Nothing of this touches the machine's own system; the root is removed on
# every way out. It downloads some hundred packages, so it runs only when asked.
#
# Usage: fresh_root.sh DEB
# Ends 0 when all passed, 1 on a failure, 77 when skipped (not root, mmdebstrap missing).
set -uo pipefail

DEB=$(realpath "${1:?usage: fresh_root.sh DEB}")
SUITE=bookworm
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (mmdebstrap and chroot)"; exit 77; }
command -v mmdebstrap >/dev/null || { echo "skipped: mmdebstrap is not installed"; exit 77; }

ROOT=$(mktemp -d /tmp/lumaq-fresh-XXXXXX)
cleanup() {
  mountpoint -q "$ROOT/proc" && umount "$ROOT/proc"
  rm -rf --one-file-system "$ROOT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
passed=0 failed=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then passed=$((passed + 1)); echo "ok: $1"; else failed=$((failed + 1)); echo "FAILED: $1"; fi
}
inside() { chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/user DEBIAN_FRONTEND=noninteractive "$@"; }

mmdebstrap --variant=apt --quiet "$SUITE" "$ROOT" >"$ROOT.log" 2>&1
check "a fresh $SUITE root was made" test $? -eq 0 || { sed 's/^/  /' "$ROOT.log"; rm -f "$ROOT.log"; exit 1; }
rm -f "$ROOT.log"
mount -t proc proc "$ROOT/proc"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null
cp "$DEB" "$ROOT/tmp/"
mkdir -p "$ROOT/tmp/user"
name=$(basename "$DEB")

# gio, GIO's own tool, to ask what GIO's openers (GTK programs, browsers, mail programs) would start.
inside apt-get update -q >"$ROOT/tmp/apt.out" 2>&1 &&
  inside apt-get install -y --no-install-recommends libglib2.0-bin >>"$ROOT/tmp/apt.out" 2>&1
check "gio is there to ask" test $? -eq 0 || tail -n 30 "$ROOT/tmp/apt.out" | sed 's/^/  /'
gio_handler() { inside gio mime x-scheme-handler/lumaq-control 2>&1; }

# Without what it recommends, GIO still finds the handler: it reads the desktop database, not the launchers.
inside apt-get install -y --no-install-recommends "/tmp/$name" >"$ROOT/tmp/apt.out" 2>&1
check "apt-get install --no-install-recommends ./$name works there" test $? -eq 0 ||
  tail -n 30 "$ROOT/tmp/apt.out" | sed 's/^/  /'
check "the desktop database names it for lumaq-control: links" \
  grep -qs '^x-scheme-handler/lumaq-control=.*lumaq-customer.desktop' "$ROOT/usr/share/applications/mimeinfo.cache"
check "gio names it the default for lumaq-control: links" \
  grep -q "^Default application for .*: lumaq-customer.desktop$" <(gio_handler)
inside apt-get purge -y lumaq-customer >"$ROOT/tmp/purge.out" 2>&1
check "apt-get purge removes it" test $? -eq 0 || sed 's/^/  /' "$ROOT/tmp/purge.out"
check "gio names no handler of lumaq-control: links" bash -c '! grep -q lumaq-customer <<<"$0"' "$(gio_handler)"

inside apt-get install -y "/tmp/$name" >"$ROOT/tmp/apt.out" 2>&1
check "apt-get install ./$name works there" test $? -eq 0 || tail -n 30 "$ROOT/tmp/apt.out" | sed 's/^/  /'
check "the installed self-test says OK" test "$(inside lumaq-customer -selftest)" = "selftest OK"
check "xdg-mime names it for lumaq-control: links" \
  test "$(inside xdg-mime query default x-scheme-handler/lumaq-control)" = lumaq-customer.desktop

# A user who had an earlier version: it registered the installed program for the user too. A start of the
# installed program (here without a display, so it ends at the window) takes that back and registers nothing.
entry=/tmp/user/.local/share/applications/lumaq-control-handler.desktop
mkdir -p "$ROOT/tmp/user/.local/share/applications" "$ROOT/tmp/user/.config"
printf '[Desktop Entry]\nType=Application\nName=lumaq control invitation\nExec=/usr/bin/lumaq-customer %%u\nMimeType=x-scheme-handler/lumaq-control;\n' \
  >"$ROOT$entry"
printf '[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/lumaq-control=lumaq-control-handler.desktop\n' \
  >"$ROOT/tmp/user/.config/mimeapps.list"
inside lumaq-customer >"$ROOT/tmp/run.out" 2>&1
check "a start of the installed program removes the user's earlier handler entry" test ! -e "$ROOT$entry"
check "and its default, keeping the user's other choices" \
  test "$(cat "$ROOT/tmp/user/.config/mimeapps.list")" = $'[Default Applications]\ntext/html=browser.desktop'

inside dpkg -L lumaq-customer >"$ROOT/tmp/files"
inside apt-get purge -y lumaq-customer >"$ROOT/tmp/purge.out" 2>&1
check "apt-get purge removes it" test $? -eq 0 || sed 's/^/  /' "$ROOT/tmp/purge.out"
left=$(while read -r f; do [ -f "$ROOT$f" ] && echo "$f"; done <"$ROOT/tmp/files")
check "no file of it is left" test -z "$left" || echo "  left: $left"
check "the desktop database forgot it" bash -c '! grep -qs lumaq-customer "$0"' "$ROOT/usr/share/applications/mimeinfo.cache"
check "no handler of lumaq-control: links is left for the user" \
  test -z "$(inside xdg-mime query default x-scheme-handler/lumaq-control)"
link=lumaq-control://invite/x
# A display named is all that xdg-open needs to look for the link's handler; none is opened.
inside env DISPLAY=:99 xdg-open "$link" >"$ROOT/tmp/open.out" 2>&1
check "xdg-open finds nothing to open the link with" grep -q "no method available for opening '$link'" "$ROOT/tmp/open.out"
grep -q "no method available" "$ROOT/tmp/open.out" || sed 's/^/  /' "$ROOT/tmp/open.out"
# What stays is what the README names: the data directory, the sealing key, the lock beside the data directory.
stays=$(cd "$ROOT/tmp/user" && find . -type f ! -path './.local/share/lumaq-customer/*' \
  ! -path './.config/lumaq-customer/*' ! -path ./.local/share/lumaq-customer.lock ! -path ./.config/mimeapps.list)
check "only the user's data, sealing key and lock stay" test -z "$stays" || echo "  also: $stays"

echo "fresh root: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# The Debian package on this machine, as a user would meet it: built from the given build tree, looked at
# (dpkg-deb, lintian, apt's resolution of its dependencies), installed with dpkg, checked (the desktop database
# names it for lumaq-control: links, the installed program's self-test, the man page, the openers against the
# installed program and its window's icon and class), and purged. The machine is left as it was found: the
# package is purged on every way out, and a machine that already has it is not touched. With LUMAQ_FRESH_ROOT=1 it
# also installs the package into a fresh Debian root (fresh_root.sh; it downloads its dependencies).
#
# Usage: package_test.sh [--shots DIR] BUILD_DIR
# Ends 0 when all passed, 1 on a failure, 77 when skipped (not root, tools missing, package already there).
set -uo pipefail

SHOTS=""
if [ "${1:-}" = --shots ]; then SHOTS=$2; shift 2; fi
BUILD=${1:?usage: package_test.sh [--shots DIR] BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
PKG=lumaq-customer

[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (it installs the package into this system and removes it)"; exit 77; }
for tool in dpkg dpkg-deb dpkg-shlibdeps apt-get xdg-mime gio man; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/bootstrap)"; exit 77; }
done
status=$(dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null)
if [ -n "$status" ] && [ "${status##* }" != not-installed ]; then
  echo "skipped: $PKG is on this machine already ($status); this test would remove it"
  exit 77
fi

WORK=$(mktemp -d /tmp/lumaq-package-XXXXXX)
chmod 0755 "$WORK"  # apt's sandbox user reads the package from here
installed=0
passed=0 failed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then dpkg --purge "$PKG" >/dev/null 2>&1 || echo "could not purge $PKG: dpkg --purge $PKG"; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
check() {  # check NAME COMMAND...
  if "${@:2}"; then passed=$((passed + 1)); echo "ok: $1"; else failed=$((failed + 1)); echo "FAILED: $1"; fi
}
# A fresh user with no choices of its own and no desktop detected.
as_new_user() {
  local home=$WORK/user
  rm -rf "$home" && mkdir -p "$home"
  env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_DATA_DIRS -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION HOME="$home" "$@"
}

DEB=$("$REPO/scripts/package" --build-dir "$BUILD" --out "$WORK/dist" | tail -n1)
check "scripts/package made a .deb" test -f "$DEB"
[ -f "$DEB" ] || exit 1
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
check "it is named ${PKG}_${version}_$(dpkg --print-architecture).deb" \
  test "$(basename "$DEB")" = "${PKG}_${version}_$(dpkg --print-architecture).deb"

dpkg-deb --info "$DEB" >"$WORK/info"
depends=$(sed -n 's/^ Depends: //p' "$WORK/info")
check "its dependencies come from the binary (libc6, libwebkit2gtk-4.1-0, libsodium23)" \
  bash -c '[[ $0 == *"libc6 (>="* && $0 == *"libwebkit2gtk-4.1-0"* && $0 == *"libsodium23"* ]]' "$depends"
# GIO's openers find the link's handler only in the desktop database, which an install without recommendations
# would not bring.
check "it depends on the desktop database (desktop-file-utils)" \
  bash -c '[[ ", $0," == *", desktop-file-utils,"* ]]' "$depends"
dpkg-deb --contents "$DEB" | awk '{print $NF}' >"$WORK/contents"
for f in usr/bin/lumaq-customer usr/share/applications/lumaq-customer.desktop \
  usr/share/icons/hicolor/scalable/apps/lumaq-customer.svg usr/share/icons/hicolor/48x48/apps/lumaq-customer.png \
  usr/share/man/man1/lumaq-customer.1.gz usr/share/doc/lumaq-customer/copyright; do
  check "it holds /$f" grep -qx "./$f" "$WORK/contents"
done

if command -v lintian >/dev/null; then
  lintian --pedantic -I "$DEB" 2>/dev/null >"$WORK/lintian"
  sed 's/^/  lintian: /' "$WORK/lintian"
  check "lintian finds no error" bash -c '! grep -q "^E: " "$0"' "$WORK/lintian"
fi
check "apt can resolve its dependencies" bash -c 'apt-get install -s "$0" 2>&1 | grep -q "^Inst lumaq-customer "' "$DEB"

if [ "${LUMAQ_FRESH_ROOT:-}" = 1 ]; then
  "$HERE/fresh_root.sh" "$DEB" | sed 's/^/  /'
  check "it installs and purges on a fresh Debian" test "${PIPESTATUS[0]}" -eq 0
fi

installed=1
dpkg -i "$DEB" >"$WORK/dpkg.out" 2>&1
check "dpkg installs it" test $? -eq 0 || sed 's/^/  /' "$WORK/dpkg.out"
check "it puts lumaq-customer on PATH" test "$(command -v lumaq-customer)" = /usr/bin/lumaq-customer
check "the desktop database names it for lumaq-control: links" \
  grep -q '^x-scheme-handler/lumaq-control=.*lumaq-customer.desktop' /usr/share/applications/mimeinfo.cache
check "xdg-mime (generic) names it for a new user" \
  test "$(as_new_user xdg-mime query default x-scheme-handler/lumaq-control)" = lumaq-customer.desktop
check "gio names it for a new user" \
  grep -q 'lumaq-customer.desktop' <(as_new_user gio mime x-scheme-handler/lumaq-control)
check "the installed self-test says OK" test "$(as_new_user lumaq-customer -selftest)" = "selftest OK"
if command -v desktop-file-validate >/dev/null; then
  check "its launcher is a valid desktop entry" desktop-file-validate /usr/share/applications/lumaq-customer.desktop
fi
check "its man page is found" test "$(man -w lumaq-customer)" = /usr/share/man/man1/lumaq-customer.1.gz
if [ -n "$SHOTS" ]; then
  mkdir -p "$SHOTS" && cp /usr/share/icons/hicolor/48x48/apps/lumaq-customer.png "$SHOTS/icon-48.png"
fi
"$HERE/openers.sh" ${SHOTS:+--shots "$SHOTS"} /usr/bin/lumaq-customer | sed 's/^/  /'
check "the openers reach the installed program" test "${PIPESTATUS[0]}" -eq 0

dpkg -L "$PKG" >"$WORK/files"
dpkg --purge "$PKG" >"$WORK/purge.out" 2>&1
check "dpkg purges it" test $? -eq 0 || sed 's/^/  /' "$WORK/purge.out"
installed=0
left=$(while read -r f; do [ -f "$f" ] && echo "$f"; done <"$WORK/files")
check "no file of it is left" test -z "$left" || echo "  left: $left"
check "the desktop database forgot it" bash -c '! grep -q lumaq-customer /usr/share/applications/mimeinfo.cache'

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

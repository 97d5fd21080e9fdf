#!/usr/bin/env bash
# scripts/package-windows with what a builder may give: a code-signing certificate (a self-signed one made
# here) and Microsoft's WebView2 loader (the tests' stand-in of that DLL). The exe, the installer and the
# uninstaller that the installer writes are signed, the loader ships beside the exe in both packages; without
# a certificate nothing is signed, and the output says so.
#   package_windows_test.sh REPO EXE LOADER WINE
set -euo pipefail
repo=$1 exe=$2 loader=$3 wine=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package_windows_test: $*" >&2; exit 1; }

mkdir -p "$work/build/src/cmd"
cp "$exe" "$work/build/src/cmd/lumaq-customer.exe"
printf 'not-a-secret-test-password\n' >"$work/password"
openssl req -x509 -newkey rsa:2048 -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 -nodes \
  -subj "/CN=lumaq control test signer" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/signer.p12" \
  -passout "file:$work/password" 2>/dev/null

signed() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.txt" 2>&1; }

# Unsigned, and said so.
out=$("$repo/scripts/package-windows" "$work/build" 2>&1) || fail "unsigned packaging failed: $out"
grep -q "unsigned" <<<"$out" || fail "the output does not say that nothing was signed: $out"
setup=$(ls "$work"/build/dist/*-setup.exe)
zip=$(ls "$work"/build/dist/*-windows-x64.zip)
! signed "$setup" || fail "an installer made without a certificate carries a signature"
[ "$(unzip -Z1 "$zip")" = "lumaq-customer.exe" ] || fail "the zip holds more than the exe: $(unzip -Z1 "$zip")"

# Signed, with the loader.
out=$(LUMAQ_SIGN_PKCS12=$work/signer.p12 LUMAQ_SIGN_PASSWORD_FILE=$work/password LUMAQ_WEBVIEW2_LOADER=$loader \
  "$repo/scripts/package-windows" "$work/build" 2>&1) || fail "signed packaging failed: $out"
grep -q "not-a-secret-test-password" <<<"$out" && fail "the password was printed"
signed "$setup" || fail "the installer is not signed: $(cat "$work/verify.txt")"
mkdir "$work/zip"
unzip -q "$zip" -d "$work/zip"
[ "$(cd "$work/zip" && ls | sort | tr '\n' ' ')" = "WebView2Loader.dll lumaq-customer.exe " ] \
  || fail "the zip holds $(ls "$work/zip")"
signed "$work/zip/lumaq-customer.exe" || fail "the exe is not signed: $(cat "$work/verify.txt")"
cmp -s "$work/zip/WebView2Loader.dll" "$loader" || fail "the loader in the zip is not the one given"

# The uninstaller is written by the installer: installed under Wine, it is found signed.
folder='C:\lumaq-package-test'
unix=$("$wine" winepath -u "$folder" 2>/dev/null | tr -d '\r')
"$wine" "$setup" /S "/D=$folder" </dev/null >/dev/null 2>&1 || fail "the signed installer failed"
[ -f "$unix/WebView2Loader.dll" ] || fail "the installer did not put the loader beside the exe"
signed "$unix/uninstall.exe" || fail "the uninstaller is not signed: $(cat "$work/verify.txt")"
"$wine" "$unix/uninstall.exe" /S "_?=$folder" </dev/null >/dev/null 2>&1 || fail "the uninstaller failed"
[ ! -e "$unix/WebView2Loader.dll" ] || fail "the uninstaller left the loader behind"
rm -rf "$unix"

# A loader of the wrong kind is refused.
printf 'MZ' >"$work/bogus.dll"
LUMAQ_WEBVIEW2_LOADER=$work/bogus.dll "$repo/scripts/package-windows" "$work/build" >/dev/null 2>&1 \
  && fail "a loader that is no 64-bit DLL was taken"
echo "package_windows_test: passed"

#!/bin/sh
# A user's plain Release configuration keeps warnings on but not as errors, so
# another compiler's false positives cannot stop the build; our own
# configurations (LUMAQ_WERROR=ON, as scripts/test sets it) make them errors.
set -eu
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# configure ARGS...; prints how many compile commands carry -Wall and -Werror
configure() {
  rm -rf "$scratch/b"
  cmake -S "$src" -B "$scratch/b" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >"$scratch/log" 2>&1 \
    || { cat "$scratch/log"; exit 1; }
  printf '%s %s\n' "$(grep -c -- ' -Wall ' "$scratch/b/compile_commands.json" || true)" \
    "$(grep -c -- ' -Werror' "$scratch/b/compile_commands.json" || true)"
}

set -- $(configure)
[ "$1" -gt 0 ] || { echo "a plain configuration builds without warnings"; exit 1; }
[ "$2" -eq 0 ] || { echo "a plain configuration treats warnings as errors ($2 commands)"; exit 1; }
walls=$1
set -- $(configure -DLUMAQ_WERROR=ON)
[ "$2" -eq "$walls" ] || { echo "LUMAQ_WERROR=ON: $2 of $walls commands treat warnings as errors"; exit 1; }
echo "plain: warnings in $walls commands, none as errors; LUMAQ_WERROR=ON: all $2 as errors"

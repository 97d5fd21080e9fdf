#!/bin/sh
# The exe's import table names only DLLs that every Windows 10 from 1809 on
# ships under these names: no API-set contract (api-ms-win-*), whose versions
# differ between Windows releases and whose absence stops the exe from
# starting, and nothing that an installer would have to bring along.
#   imports.sh OBJDUMP EXE
set -eu
objdump=$1
exe=$2
allowed=" advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll mswsock.dll "
allowed="$allowed ole32.dll oleaut32.dll shell32.dll shlwapi.dll user32.dll version.dll ws2_32.dll "
names=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z\n' 'a-z ')
[ -n "$names" ] || { echo "imports.sh: no import table read from $exe" >&2; exit 1; }
bad=0
for name in $names; do
  case "$allowed" in
    *" $name "*) ;;
    *) echo "imports.sh: $exe imports $name" >&2; bad=1 ;;
  esac
done
case " $names " in *" kernel32.dll "*) ;; *) echo "imports.sh: $exe does not import kernel32.dll" >&2; bad=1 ;; esac
[ "$bad" -eq 0 ] && echo "imports.sh: $(echo $names | wc -w) DLLs, all shipped with Windows"
exit "$bad"

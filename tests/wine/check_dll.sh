#!/bin/sh
# Checks a Windows DLL's export directory and imports with objdump:
#
#   tests/wine/check_dll.sh file.dll <library-name> <ordinal>=<name>...
#
# Passes when the export directory names <library-name>, exports exactly the
# given names at the given ordinals and nothing else, and the DLL imports no
# DLL of the mingw-w64 runtime (libstdc++, libgcc_s, libwinpthread, libgomp or
# any other lib*.dll): the plug-in has to load in a process where none exist.

set -u

if [ $# -lt 2 ]; then
    echo "usage: $0 file.dll library-name [ordinal=name...]" >&2
    exit 2
fi
dll=$1
library=$2
shift 2

objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
dump=$("$objdump" -p "$dll") || {
    echo "FAIL: $objdump -p $dll" >&2
    exit 1
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

name=$(printf '%s\n' "$dump" | sed -n 's/^Name[[:space:]]\{1,\}[0-9a-fA-F]\{1,\}[[:space:]]\{1,\}//p' | head -n 1)
[ "$name" = "$library" ] || fail "export directory names '$name', expected '$library'"

base=$(printf '%s\n' "$dump" | sed -n 's/^Ordinal Base[[:space:]]\{1,\}\([0-9]\{1,\}\).*/\1/p' | head -n 1)
# "[Ordinal/Name Pointer] Table" lists "[ index] name" with ordinal = base + index.
actual=$(printf '%s\n' "$dump" | awk -v base="${base:-0}" '
    /^\[Ordinal\/Name Pointer\] Table/ { in_table = 1; next }
    in_table && /^[[:space:]]*$/ { in_table = 0 }
    in_table && match($0, /\[ *[0-9]+\]/) {
        index_text = substr($0, RSTART + 1, RLENGTH - 2); gsub(/ /, "", index_text)
        print (base + index_text) "=" $NF
    }' | sort)
expected=$(for pair in "$@"; do echo "$pair"; done | sort)
[ "$actual" = "$expected" ] || fail "exports are [$(echo $actual)], expected [$(echo $expected)]"

# Entries of the export address table without a name would be exported too.
count=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*Export Address Table[[:space:]]\{1,\}\([0-9a-fA-F]\{1,\}\)$/\1/p' | head -n 1)
[ $((0x${count:-0})) -eq $# ] || fail "export address table has $((0x${count:-0})) entries, expected $#"

imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p')
for import in $imports; do
    case $(echo "$import" | tr '[:upper:]' '[:lower:]') in
    lib*.dll) fail "imports $import" ;;
    esac
done

echo "$dll: export name '$name', exports [$(echo $actual)], imports [$(echo $imports)]"
[ $failures -eq 0 ]

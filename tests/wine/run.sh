#!/bin/sh
# Runs one Windows program under Wine inside its own virtual X display and
# exits with the program's exit status.
#
#   tests/wine/run.sh program.exe [arguments...]
#
# Every run gets a fresh Wine prefix (deleted afterwards) and a fresh
# wineserver started inside the Xvfb session, so runs share no state and may
# go in parallel. Direct3D 11 needs a 24-bit screen (Xvfb's default depth of 8
# makes device creation fail). Wine's crash dialog is switched off so that a
# crash ends the run with a failure instead of waiting for a click.
#
# Environment:
#   SR_WINE_KEEP_PREFIX=1   keep the prefix and print its path (debugging)
#   SR_WINE_DEBUG=<channels> WINEDEBUG for the program itself (default -all)
#   SR_WINE_BACKTRACE=1     let winedbg print a backtrace on a crash (the exit
#                           status of a crashed run is then unreliable)
#   Anything else (VK_ICD_FILENAMES, WINEDLLOVERRIDES, ...) reaches Wine as is.

set -u

if [ $# -lt 1 ]; then
    echo "usage: $0 program.exe [arguments...]" >&2
    exit 2
fi

if [ "${SR_WINE_IN_XVFB:-}" != 1 ]; then
    SR_WINE_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

if command -v wine64 >/dev/null 2>&1; then
    wine=wine64
elif [ -x /usr/lib/wine/wine64 ]; then
    # Debian's wine64 package keeps the loader out of PATH.
    wine=/usr/lib/wine/wine64
else
    wine=wine
fi
if command -v wineserver >/dev/null 2>&1; then
    wineserver=wineserver
else
    wineserver=/usr/lib/wine/wineserver
fi

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/sr-wine.XXXXXX") || exit 1
export WINEPREFIX
export WINEARCH=win64
export WINELOADER="$wine"
export WINEDEBUG=-all
# The prefix is built without Mono and Gecko (nothing here needs them, and
# asking for them would open a download dialog).
boot_overrides="mscoree=;mshtml="

cleanup() {
    "$wineserver" -k >/dev/null 2>&1
    "$wineserver" -w >/dev/null 2>&1
    if [ "${SR_WINE_KEEP_PREFIX:-}" = 1 ]; then
        echo "run.sh: kept WINEPREFIX=$WINEPREFIX" >&2
    else
        rm -rf "$WINEPREFIX"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One server for the whole run: it would otherwise stop and start again
# between the set-up steps.
"$wineserver" -p || exit 1

if ! WINEDLLOVERRIDES="$boot_overrides" "$wine" wineboot -i >/dev/null 2>&1; then
    echo "run.sh: wineboot failed" >&2
    exit 1
fi
wine_reg_add() {
    WINEDLLOVERRIDES="$boot_overrides" "$wine" reg add "$@" /f >/dev/null 2>&1 || {
        echo "run.sh: reg add $* failed" >&2
        exit 1
    }
}
wine_reg_add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0
# Without a just-in-time debugger an unhandled exception ends the process
# with the exception code as exit status (0xC0000005 gives 5). With winedbg
# attached the status is occasionally 0, which would pass a crashed test;
# winedbg's backtrace is kept for debugging only (SR_WINE_BACKTRACE=1).
if [ "${SR_WINE_BACKTRACE:-}" != 1 ]; then
    wine_reg_add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d ''
fi

WINEDEBUG="${SR_WINE_DEBUG:--all}" "$wine" "$@"
status=$?
exit $status

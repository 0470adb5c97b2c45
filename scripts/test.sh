#!/usr/bin/env bash
# The whole test suite from a fresh machine: installs what is missing, builds
# the plug-in (and ncnn, unless the build cache has it), runs the tests, then
# runs them again with our code under AddressSanitizer and UBSan, and last
# cross-builds the Windows plug-in with mingw-w64 and runs its tests under
# Wine (SR_WITH_WINDOWS=0 leaves that part out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SR_BUILD_ROOT:-$root/build}
jobs=$(nproc)

"$root/scripts/setup.sh"

configure_and_build() {
    local dir=$1
    shift
    cmake -G Ninja -S "$root" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" --parallel "$jobs"
}

configure_and_build "$build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo
configure_and_build "$build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DSR_SANITIZE=address,undefined -DSR_BUILD_BENCH=OFF

status=0
echo "== native tests"
ctest --test-dir "$build/native" --output-on-failure --parallel 2 || status=1
echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir "$build/sanitize" --output-on-failure --parallel 2 || status=1

if [ "${SR_WITH_WINDOWS:-1}" = 1 ]; then
    # The Windows enlargements are compared with the native build's host.
    echo "== Windows build"
    configure_and_build "$build/windows" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSR_BUILD_BENCH=OFF \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
        -DSR_NATIVE_HOST="$build/native/host/lumaforge_host"
    echo "== Windows tests under Wine"
    ctest --test-dir "$build/windows" --output-on-failure --parallel 2 || status=1
fi
exit $status

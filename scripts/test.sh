#!/usr/bin/env bash
# The whole test suite from a fresh machine: installs what is missing, builds
# the plug-in (and ncnn, unless the build cache has it), runs the tests, then
# runs them again with our code under AddressSanitizer and UBSan.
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
exit $status

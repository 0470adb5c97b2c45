#!/usr/bin/env bash
# The whole test suite from a fresh machine: installs what is missing, builds
# the plug-in (and ncnn, unless the build cache has it), runs the tests, runs
# the Vulkan tests once more under the Khronos validation layer, runs the
# tests again with our code under AddressSanitizer (leak checking included)
# and UBSan, and last cross-builds the Windows plug-in with mingw-w64 and runs
# its tests under Wine (SR_WITH_WINDOWS=0 leaves that part out).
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

echo "== Vulkan tests under the Khronos validation layer"
# Every validation error fails the run. The layer opens its log file afresh in
# each process, which would empty a plain file whenever a test starts another
# process, so the log is a pipe that one reader drains into a file; a keeper
# holds the pipe open for writing until the tests are done, and being no
# parent of theirs, lends them no descriptor that could hold it open longer.
# Left out: the entries that run with no Vulkan driver, the Direct3D stand-in,
# the processor-only benchmark and the check of the library's build recipe.
validation=$build/validation
rm -rf "$validation"
mkdir -p "$validation"
mkfifo "$validation/log.pipe"
printf '%s\n' \
    "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG" \
    "khronos_validation.report_flags = error" \
    "khronos_validation.log_filename = $validation/log.pipe" >"$validation/vk_layer_settings.txt"
under_validation=(env VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation
    VK_LAYER_SETTINGS_PATH="$validation/vk_layer_settings.txt")
reader='' keeper=''
trap 'kill $keeper $reader 2>/dev/null || true' EXIT
# Drains the layer's log into the file $1 until stop_validation_log.
start_validation_log() {
    cat "$validation/log.pipe" >"$1" &
    reader=$!
    sleep infinity >"$validation/log.pipe" &
    keeper=$!
}
stop_validation_log() {
    kill "$keeper"
    wait "$keeper" 2>/dev/null || true
    wait "$reader"
    reader='' keeper=''
}
# The loader skips a layer it cannot find without failing, and a layer that
# missed its settings would report to standard output: either would pass this
# run unchecked. So a probe first makes one invalid call under exactly these
# settings, and its error must reach the log.
start_validation_log "$validation/probe.log"
VK_LOADER_DEBUG=layer "${under_validation[@]}" "$build/native/tests/vulkan_validation_probe" \
    >"$validation/probe_output.log" 2>&1 || true
stop_validation_log
if ! grep -q 'Insert instance layer "VK_LAYER_KHRONOS_validation"' "$validation/probe_output.log"; then
    echo "the Khronos validation layer does not load (see $validation/probe_output.log)"
    status=1
elif ! grep -q "Validation Error.*VUID-VkBufferCreateInfo-usage" "$validation/probe.log"; then
    echo "the validation layer's errors do not reach its log (see $validation/probe.log and probe_output.log)"
    status=1
fi
start_validation_log "$validation/errors.log"
"${under_validation[@]}" ctest --test-dir "$build/native" --output-on-failure --parallel 2 \
    -E '_no_gpu$|^platform[.]|^lumaforge_bench_smoke$|^ncnn_recipe$' || status=1
stop_validation_log
trap - EXIT
if [ -s "$validation/errors.log" ]; then
    count=$(grep -c "Validation Error" "$validation/errors.log" || true)
    echo "$count Vulkan validation errors, all in $validation/errors.log; the first:"
    grep -m 3 "Validation Error" "$validation/errors.log" || true
    status=1
fi

echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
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

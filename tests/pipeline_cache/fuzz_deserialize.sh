#!/usr/bin/env bash
# Fuzzes PipelineCache::deserialize on the first Vulkan device for a bounded
# time with libFuzzer (clang 14 from Debian), AddressSanitizer and UBSan.
#
#   tests/pipeline_cache/fuzz_deserialize.sh [build-dir] [seconds]
#
# build-dir is a configured and built tree of this project (default
# build/native); it gives the ncnn build and the stand-in platform. The cache
# image reader is compiled again here with coverage and sanitizers, in place
# of the library's copy; the rest of ncnn is linked as built. Not part of the
# default test command.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/native}" && pwd)
seconds=${2:-120}
out=$build/fuzz_deserialize
mkdir -p "$out/corpus"

for pkg in clang-14 libclang-rt-14-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || { echo "missing package $pkg (apt-get install $pkg)" >&2; exit 1; }
done

ncnn_dir=$(sed -n 's/^ncnn_DIR:PATH=//p' "$build/CMakeCache.txt")
prefix=$(cd "$ncnn_dir/../../.." && pwd)
platform_lib="$build/platform/libsr_platform.so"
[ -f "$prefix/lib/libncnn.a" ] && [ -f "$platform_lib" ] || { echo "build $build first" >&2; exit 1; }

gcc_lib=$(dirname "$(gcc -print-file-name=libgomp.so)")
clang++-14 -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$prefix/include/ncnn" -I"$root/pipeline_cache" \
    "$root/tests/pipeline_cache/fuzz_deserialize.cpp" "$root/pipeline_cache/pipeline_cache_file.cpp" \
    "$prefix/lib/libncnn.a" "$prefix/lib/libglslang.a" "$prefix/lib/libSPIRV.a" \
    "$prefix/lib/libMachineIndependent.a" "$prefix/lib/libGenericCodeGen.a" "$prefix/lib/libOSDependent.a" \
    "$prefix/lib/libglslang-default-resource-limits.a" \
    "$platform_lib" -Wl,-rpath,"$(dirname "$platform_lib")" \
    -L"$gcc_lib" -lgomp -lpthread -ldl \
    -o "$out/fuzz_deserialize"

# seed: the real image of this build, as a raw input
# (the driver and ncnn keep allocations to the end of the process: no leak check)
export ASAN_OPTIONS=detect_leaks=0
PC_FUZZ_SEED_FILE="$out/corpus/real_image" "$out/fuzz_deserialize" -runs=0 -artifact_prefix="$out/" "$out/corpus" \
    >/dev/null 2>&1

# the reader's refusal messages go to standard error: keep them out of the log
"$out/fuzz_deserialize" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -max_len=65536 -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" 2>&1 |
    tee "$out/last_run.log" | grep -E "^stat::number_of_executed_units|^stat::peak_rss|Done|ERROR|crash" || true
status=${PIPESTATUS[0]}
if ls "$out"/crash-* "$out"/timeout-* "$out"/oom-* >/dev/null 2>&1; then
    echo "findings in $out" >&2
    exit 1
fi
exit "$status"

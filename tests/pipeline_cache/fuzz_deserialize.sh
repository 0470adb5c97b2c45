#!/usr/bin/env bash
# Fuzzes PipelineCache::deserialize on the first Vulkan device with libFuzzer
# (clang 14 from Debian). The target and our own code run under
# AddressSanitizer and UBSan, and so does the inference library, our
# pipeline-cache sources and the library's SPIR-V walkers included: it is
# built once more with AddressSanitizer and libFuzzer's coverage, kept in the
# build cache under a key of its own like the ordinary build.
#
#   tests/pipeline_cache/fuzz_deserialize.sh [seconds] [libFuzzer options...]
#
# e.g. `fuzz_deserialize.sh 1800 -jobs=8 -workers=8`. The build tree is
# build/fuzz (SR_FUZZ_BUILD chooses another); the corpus, the logs and any
# findings lie in its folder fuzz_deserialize. The first run seeds the corpus
# with a real image of every catalogue network. Not part of the default test
# command.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${SR_FUZZ_BUILD:-$root/build/fuzz}
seconds=${1:-120}
shift || true

for pkg in clang-14 libclang-rt-14-dev libomp-14-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || { echo "missing package $pkg (apt-get install $pkg)" >&2; exit 1; }
done

cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DSR_BUILD_BENCH=OFF \
    -DSR_FUZZ=ON -DSR_SANITIZE=address,undefined -DSR_NCNN_SANITIZE=address,fuzzer-no-link >/dev/null
cmake --build "$build" --parallel 4 --target pipeline_cache_fuzz >/dev/null
fuzz=$build/tests/pipeline_cache/pipeline_cache_fuzz

out=$build/fuzz_deserialize
mkdir -p "$out/corpus"
# the driver and ncnn keep allocations to the end of the process: no leak check
export ASAN_OPTIONS=detect_leaks=0
if [ -z "$(ls -A "$out/corpus")" ]; then
    PC_FUZZ_SEED_DIR="$out/corpus" "$fuzz" -runs=0 2>&1 | grep "^seed" || true
fi

# The largest real image is about 114 KB; inputs may grow well past it. The
# reader's refusal messages go to standard error: keep them out of the logs
# (libFuzzer and the sanitizers write their reports elsewhere).
rm -f "$out"/fuzz-*.log
status=0
(cd "$out" && "$fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=1048576 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$out/" "$@" corpus >"$out/last_run.log" 2>&1) ||
    status=$?
# with -jobs every worker keeps a log of its own, which the main log repeats
logs=("$out"/fuzz-*.log)
[ -e "${logs[0]}" ] || logs=("$out/last_run.log")
grep -hE "^#[0-9]+[[:space:]]+DONE|^Done|^stat::|ERROR: |^SUMMARY" "${logs[@]}" || true
echo "corpus: $(ls "$out/corpus" | wc -l) inputs, $(du -sh "$out/corpus" | cut -f1)"
if ls "$out"/crash-* "$out"/timeout-* "$out"/oom-* >/dev/null 2>&1; then
    echo "findings in $out" >&2
    exit 1
fi
exit "$status"

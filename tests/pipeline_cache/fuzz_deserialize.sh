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
# findings lie in its folder fuzz_deserialize. Not part of the default test
# command.
#
# Every run writes fresh seeds, a real image of every catalogue network, and
# notes the coverage they reach. The kept corpus is reseeded when it is empty
# or when fewer than half of its inputs pass the reader's header check on this
# device: a corpus written before a driver or library update fails it as a
# whole, while a healthy one fails it only for the few inputs whose header the
# mutator changed. The rejected corpus is moved aside, not deleted. The run
# fails when its coverage stays below 3/4 of the seeds': inputs that stop at
# the header check reach less than a tenth of it, and a run from a sound
# corpus ends above it.
#
# New inputs are kept, their reductions are not (every smaller copy of a
# 400 KB image would be a file of its own), and at the end the corpus is
# merged into a fresh folder that keeps only inputs that add coverage; this
# holds it well under a gigabyte.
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
corpus=$out/corpus
seeds=$out/seeds
mkdir -p "$corpus"
# the driver and ncnn keep allocations to the end of the process: no leak check
export ASAN_OPTIONS=detect_leaks=0
shopt -s nullglob

rm -rf "$seeds"
mkdir "$seeds"
PC_FUZZ_SEED_DIR="$seeds" "$fuzz" -runs=0 >"$out/seeds.log" 2>&1 || true
seed_files=("$seeds"/*)
seed_cov=$("$fuzz" -runs=0 "$seeds" 2>&1 | sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' || true)
if [ ${#seed_files[@]} -eq 0 ] || [ -z "$seed_cov" ]; then
    echo "no seeds written or no coverage of them (see $out/seeds.log)" >&2
    exit 1
fi
echo "seeds: ${#seed_files[@]} images, coverage $seed_cov"

kept=("$corpus"/*)
if [ ${#kept[@]} -gt 0 ]; then
    counts=$(PC_FUZZ_HEADER_CHECK="$corpus" "$fuzz" 2>/dev/null |
        sed -n 's/^header check: \([0-9]*\) of \([0-9]*\) files pass$/\1 \2/p' || true)
    if [ -z "$counts" ]; then
        echo "the header check of the corpus gave no result" >&2
        exit 1
    fi
    read -r passed files <<<"$counts"
    echo "corpus: $passed of $files inputs pass the header check on this device"
    if [ $((2 * passed)) -lt "$files" ]; then
        aside=$out/corpus.rejected-$(date +%Y%m%d-%H%M%S)
        mv "$corpus" "$aside"
        mkdir "$corpus"
        echo "the corpus no longer fits this device or library build: moved to $aside, reseeding" >&2
        kept=()
    fi
fi
[ ${#kept[@]} -gt 0 ] || cp "${seed_files[@]}" "$corpus/"

# Real images are 373-408 KB (the tiny network's about 114 KB); inputs may
# grow past them. The reader's refusal messages go to standard error: keep
# them out of the logs (libFuzzer and the sanitizers write their reports
# elsewhere).
limits=(-timeout=10 -rss_limit_mb=2048 -max_len=1048576 -close_fd_mask=2 -artifact_prefix="$out/")
rm -f "$out"/fuzz-*.log
status=0
(cd "$out" && "$fuzz" -max_total_time="$seconds" "${limits[@]}" -reduce_inputs=0 -print_final_stats=1 "$@" corpus \
    >"$out/last_run.log" 2>&1) || status=$?
# with -jobs every worker keeps a log of its own, which the main log repeats
logs=("$out"/fuzz-*.log)
[ ${#logs[@]} -gt 0 ] || logs=("$out/last_run.log")
grep -hE "^#[0-9]+[[:space:]]+DONE|^Done|^stat::|ERROR: |^SUMMARY" "${logs[@]}" || true
run_cov=$(sed -n 's/^#[0-9]*[[:space:]]*DONE *cov: \([0-9]*\).*/\1/p' "${logs[@]}" | sort -n | tail -n 1)

before=("$corpus"/*)
echo "corpus after the run: ${#before[@]} inputs, $(du -sh "$corpus" | cut -f1)"
rm -rf "$corpus.merging"
mkdir "$corpus.merging"
merge_start=$SECONDS
if (cd "$out" && "$fuzz" -merge=1 "${limits[@]}" corpus.merging corpus >"$out/merge.log" 2>&1); then
    rm -rf "$corpus"
    mv "$corpus.merging" "$corpus"
    after=("$corpus"/*)
    echo "corpus merged in $((SECONDS - merge_start)) s: ${#after[@]} inputs, $(du -sh "$corpus" | cut -f1)"
else
    echo "the merge of the corpus failed (see $out/merge.log); the corpus is left as the run wrote it" >&2
    [ "$status" -ne 0 ] || status=1
fi

failed=0
findings=("$out"/crash-* "$out"/timeout-* "$out"/oom-* "$out"/leak-*)
if [ ${#findings[@]} -gt 0 ]; then
    echo "findings in $out:" >&2
    printf '  %s\n' "${findings[@]##*/}" >&2
    failed=1
fi
if [ -z "$run_cov" ]; then
    echo "the run's logs give no final coverage" >&2
    failed=1
elif [ $((4 * run_cov)) -lt $((3 * seed_cov)) ]; then
    echo "the run reached coverage $run_cov, far below the $seed_cov of fresh seeds: its inputs hardly get" \
        "into the reader (move $corpus aside to start again from the seeds)" >&2
    failed=1
else
    echo "coverage $run_cov (fresh seeds: $seed_cov)"
fi
[ "$status" -eq 0 ] || exit "$status"
exit "$failed"

#!/usr/bin/env bash
# The inference library's cache key against a copy of what goes into it, in a
# project of its own: after an edit of the recipe's text, and after an edit of
# a platform header, a plain build configures again and the library gets a
# new key. Were either not so, the build would go on linking the library that
# the old text made.
#
#   ncnn_recipe_test.sh <source root> <build cache> <C compiler> <C++ compiler> <the build's key>
#
# The libraries of the edited keys are removed again; their builds reuse the
# build tree of the unedited one, so each costs an install and little more.
set -euo pipefail
root=$1 cache=$2 cc=$3 cxx=$4 expected=$5

copy=$(mktemp -d)
made=()
cleanup() {
    for key in "${made[@]}"; do
        rm -rf "${cache:?}/ncnn/$key"
    done
    rm -rf "$copy"
}
trap cleanup EXIT

mkdir -p "$copy/src/platform"
cp -r "$root/cmake" "$root/pipeline_cache" "$copy/src/"
cp -r "$root/platform/include" "$copy/src/platform/"
cat >"$copy/src/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.21)
project(sr_lumaforge LANGUAGES C CXX)
include(cmake/ncnn.cmake)
PROJECT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
key() {
    sed -n 's|^ncnn_DIR:PATH=.*/ncnn/\([0-9a-f]*\)/install/.*|\1|p' "$copy/build/CMakeCache.txt"
}
# A plain build, as after any edit; it configures again only when an input of
# the configure changed.
build() {
    cmake --build "$copy/build" >"$copy/build.log" 2>&1 || { cat "$copy/build.log"; fail "the build failed"; }
}

cmake -G Ninja -S "$copy/src" -B "$copy/build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DSR_CACHE_DIR="$cache" >"$copy/configure.log" 2>&1 || { cat "$copy/configure.log"; fail "configure"; }
first=$(key)
[ "$first" = "$expected" ] || fail "the copy's key $first differs from the build's $expected"

printf '\n# edited by the recipe test %s\n' "$$" >>"$copy/src/cmake/ncnn.cmake"
build
second=$(key)
[ "$second" = "$first" ] && fail "an edit of cmake/ncnn.cmake left the key at $first"
made+=("$second")

printf '\n// edited by the recipe test %s\n' "$$" >>"$copy/src/platform/include/sr_platform_test.h"
build
third=$(key)
[ "$third" = "$second" ] && fail "an edit of platform/include/sr_platform_test.h left the key at $second"
made+=("$third")
echo "keys: $first, after the recipe's edit $second, after the header's $third"

#!/usr/bin/env bash
# Checks the layout of the code, builds Vandrel and runs every test: a
# normal build, a build with the address and undefined-behaviour
# sanitizers, the threaded tests under the thread sanitizer, and each
# parser's fuzz entry point for a few seconds (VANDREL_FUZZ_SECONDS).
# Installs what a fresh Debian 12 machine lacks.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh test

jobs=${VANDREL_JOBS:-$(nproc)}
run_suite() {
    local dir=$1 label=$2
    shift 2
    cmake -S . -B "$dir" -G Ninja -DVANDREL_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 $label)
}

if command -v clang-format >/dev/null; then
    echo "== layout of the code (.clang-format)"
    scripts/check-format.sh
fi
echo "== normal build"
run_suite build ""
echo "== address and undefined-behaviour sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan "" -DVANDREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== thread sanitizer (tests labelled threads)"
TSAN_OPTIONS=halt_on_error=1 run_suite build-tsan "-L threads" -DVANDREL_TSAN=ON -DCMAKE_BUILD_TYPE=Debug

if command -v clang++ >/dev/null; then
    echo "== fuzzing each parser for ${VANDREL_FUZZ_SECONDS:-5} s (clang's libFuzzer)"
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVANDREL_FUZZ=ON \
        -DVANDREL_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
    cmake --build build-fuzz -j "$jobs" --target fuzz_targets
    for corpus in tests/fuzz/corpus/*/; do
        name=$(basename "$corpus")
        # New inputs go to the build's folder; the corpus in the tree is only read.
        mkdir -p "build-fuzz/found/$name"
        if ! "build-fuzz/tests/fuzz/${name}_fuzz" -max_total_time="${VANDREL_FUZZ_SECONDS:-5}" \
                -artifact_prefix="build-fuzz/found/$name-" "build-fuzz/found/$name" "$corpus" \
                >"build-fuzz/$name.log" 2>&1; then
            tail -40 "build-fuzz/$name.log"
            echo "fuzzing $name failed: the input is in build-fuzz/found/$name-*" >&2
            exit 1
        fi
        echo "$name: $(tail -1 "build-fuzz/$name.log")"
    done
else
    echo "== no clang++: the fuzz entry points only replayed their corpus above"
fi

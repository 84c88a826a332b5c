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

if command -v clang-format >/dev/null; then
    echo "== layout of the code (.clang-format)"
    scripts/check-format.sh
fi
# Build folders of its own (build-test*), never the build/ or
# build-release/ that the README's install and ./run.sh configure.
echo "== normal build"
scripts/test-stage.sh build-test ""
echo "== address and undefined-behaviour sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    scripts/test-stage.sh build-test-asan "" -DVANDREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== thread sanitizer (tests labelled threads)"
TSAN_OPTIONS=halt_on_error=1 scripts/test-stage.sh build-test-tsan "-L threads" -DVANDREL_TSAN=ON \
    -DCMAKE_BUILD_TYPE=Debug

if command -v clang++ >/dev/null; then
    echo "== fuzzing each parser for ${VANDREL_FUZZ_SECONDS:-5} s (clang's libFuzzer)"
    cmake -S . -B build-test-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVANDREL_FUZZ=ON \
        -DVANDREL_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
    cmake --build build-test-fuzz -j "$jobs" --target fuzz_targets
    for corpus in tests/fuzz/corpus/*/; do
        name=$(basename "$corpus")
        # New inputs go to the build's folder; the corpus in the tree is only read.
        mkdir -p "build-test-fuzz/found/$name"
        if ! "build-test-fuzz/tests/fuzz/${name}_fuzz" -max_total_time="${VANDREL_FUZZ_SECONDS:-5}" \
                -artifact_prefix="build-test-fuzz/found/$name-" "build-test-fuzz/found/$name" "$corpus" \
                >"build-test-fuzz/$name.log" 2>&1; then
            tail -40 "build-test-fuzz/$name.log"
            echo "fuzzing $name failed: the input is in build-test-fuzz/found/$name-*" >&2
            exit 1
        fi
        echo "$name: $(tail -1 "build-test-fuzz/$name.log")"
    done
else
    echo "== no clang++: the fuzz entry points only replayed their corpus above"
fi

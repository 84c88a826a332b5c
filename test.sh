#!/usr/bin/env bash
# Builds Vandrel and runs every test: a normal build, a build with the
# address and undefined-behaviour sanitizers, and the threaded tests under
# the thread sanitizer. Installs what a fresh Debian 12 machine lacks.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh test

jobs=$(nproc)
run_suite() {
    local dir=$1 label=$2
    shift 2
    cmake -S . -B "$dir" -G Ninja -DVANDREL_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 $label)
}

echo "== normal build"
run_suite build ""
echo "== address and undefined-behaviour sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan "" -DVANDREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== thread sanitizer (tests labelled threads)"
TSAN_OPTIONS=halt_on_error=1 run_suite build-tsan "-L threads" -DVANDREL_TSAN=ON -DCMAKE_BUILD_TYPE=Debug

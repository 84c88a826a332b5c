#!/usr/bin/env bash
# One stage of ./test.sh, run from the top of a source tree:
#   scripts/test-stage.sh BUILD_DIR "CTEST_OPTIONS" [CMAKE_OPTIONS...]
# configures BUILD_DIR with the tests on (whatever its cache said: the
# README's install configures build/ without them), builds it with
# warnings as errors, and runs its tests. A stage that finds no test fails:
# one that ran nothing must not pass. VANDREL_JOBS caps the parallel jobs.
set -euo pipefail
dir=$1 ctest_options=$2
shift 2
jobs=${VANDREL_JOBS:-$(nproc)}
cmake -S . -B "$dir" -G Ninja -DVANDREL_WERROR=ON -DVANDREL_TESTS=ON "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
cd "$dir"
# shellcheck disable=SC2086  # the options are words of their own
ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 300 $ctest_options

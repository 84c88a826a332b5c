#!/usr/bin/env bash
# Benchmark of the classification path (kessad + the bridge + the real
# bogofilter) by message size and on a 100-message corpus, beside bogofilter
# alone. Not a test: it prints figures and asserts nothing.
#
#   bench/classify.sh [BUILD_DIR] [--rounds N] [--sizes 1K,64K,1M,10M,100M] [--no-corpus]
#
# BUILD_DIR (default build-release) is built first with the release type.
# The 100 MB size needs about 400 MB of free space in the temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-release
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    build=$1
    shift
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" >/dev/null
exec python3 bench/classify.py "$build/home" "$@"

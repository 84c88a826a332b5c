#!/usr/bin/env bash
# Vandrel's main job. Installs what a Debian 12 machine lacks, builds, then
#   ./run.sh                                  runs the demonstration
#   ./run.sh -l 1110 -p 110 -r pop.example.org
#                                             runs the proxy for real from its home
# The home folder is build-release/home, or VANDREL_HOME when set (it is
# filled with the programs on first use; your word lists, log and filed
# copies there are kept). The demonstration's folder is build-release/demo,
# or VANDREL_DEMO_HOME.
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

./scripts/install-deps.sh
build="$top/build-release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vandrel_home

if [ $# -eq 0 ]; then
    exec python3 scripts/demo.py "$build/home" "${VANDREL_DEMO_HOME:-$build/demo}"
fi

home="${VANDREL_HOME:-$build/home}"
if [ "$home" != "$build/home" ]; then
    ./scripts/install-home.sh "$build/home" "$home"
fi
cd "$home"
exec ./ruvane "$@"

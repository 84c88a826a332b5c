#!/usr/bin/env bash
# Vandrel's main job. Installs what a Debian 12 machine lacks, builds, then
#   ./run.sh                                  runs the demonstration
#   ./run.sh -l 1110 -s pop3s -p 995 -r pop.example.org
#                                             runs the proxy for real
# A real run keeps its word lists, log and filed copies in the per-user
# home ${XDG_DATA_HOME:-~/.local/share}/vandrel, or in VANDREL_HOME when
# set, never in the build tree: a rebuild or rm -rf build-release loses
# nothing. The demonstration's folder is build-release/demo, or
# VANDREL_DEMO_HOME.
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

if [ $# -eq 0 ]; then
    ./scripts/install-deps.sh demo
else
    ./scripts/install-deps.sh run
fi
build="$top/build-release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANDREL_TESTS=OFF >/dev/null
cmake --build "$build" --target vandrel_home

if [ $# -eq 0 ]; then
    exec python3 scripts/demo.py "$build/home" "${VANDREL_DEMO_HOME:-$build/demo}"
fi

if [ -z "${VANDREL_HOME:-}" ]; then
    data="${XDG_DATA_HOME:-}"
    case "$data" in
        /*) ;;
        *) data="$HOME/.local/share" ;;
    esac
    VANDREL_HOME="$data/vandrel"
fi
export VANDREL_HOME
if [ -f "$VANDREL_HOME/kessad" ] && [ ! -L "$VANDREL_HOME/kessad" ]; then
    # A home that holds copies of the programs (scripts/install-home.sh):
    # they are brought up to date and run from there, as before.
    ./scripts/install-home.sh "$build/home" "$VANDREL_HOME"
    exec "$VANDREL_HOME/ruvane" "$@"
fi
if [ -e "$build/home/kessad.log" ] && [ ! -e "$VANDREL_HOME/kessad.log" ]; then
    echo "run.sh: $build/home holds data of an earlier run; to keep it, move its" \
         "kessad.log, Messages and Bogofilter into $VANDREL_HOME" >&2
fi
# The proxy makes the home on first use and links the programs built here.
exec "$build/home/ruvane" "$@"

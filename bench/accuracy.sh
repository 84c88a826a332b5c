#!/usr/bin/env bash
# Accuracy benchmark: settings of bogofilter cross-validated on the
# SpamAssassin public corpus, the best confirmed on a held-out part, or
# (--replay) a stream of mail replayed in days with the user's corrections.
#   bench/accuracy.sh [--seed N] [--folds K] [--settings FILE] [--replay] ...
# (bench/accuracy.py --help tells the rest). Installs what it needs first:
# bogofilter, and npm to fetch the corpus into ~/.cache/vandrel-bench;
# builds the training command.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
# The training command users get, built as ./run.sh builds it.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANDREL_TESTS=OFF >/dev/null
cmake --build build-release --target vandrel_home >/dev/null
exec python3 bench/accuracy.py --train-command build-release/home/vandrel-train "$@"

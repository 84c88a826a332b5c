#!/usr/bin/env bash
# Accuracy benchmark: settings of bogofilter cross-validated on the
# SpamAssassin public corpus, the best confirmed on a held-out part, or
# (--replay) a stream of mail replayed in days with the user's corrections.
#   bench/accuracy.sh [--seed N] [--folds K] [--settings FILE] [--replay] ...
# (bench/accuracy.py --help tells the rest). Installs what it needs first:
# bogofilter, and npm to fetch the corpus into ~/.cache/vandrel-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
exec python3 bench/accuracy.py "$@"

#!/usr/bin/env bash
# Installs Vandrel's programs from a built home folder into another one:
#   scripts/install-home.sh BUILT_HOME TARGET
# The programs are replaced; the configuration is copied only when the
# target has none, and word lists, log, history and filed copies are never
# touched.
set -euo pipefail
if [ $# -ne 2 ]; then
    echo "usage: $0 BUILT_HOME TARGET" >&2
    exit 2
fi
from=$1 to=$2
install -d -m 0700 -- "$to" "$to/Bogofilter"
for program in ruvane kessad bogofilter vandrel-train vandrel-review; do
    install -m 0755 -- "$from/$program" "$to/$program"
done
if [ ! -e "$to/Bogofilter/bogofilter.cf" ]; then
    install -m 0644 -- "$from/Bogofilter/bogofilter.cf" "$to/Bogofilter/bogofilter.cf"
fi

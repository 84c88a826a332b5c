#!/usr/bin/env bash
# Relay benchmark: mailboxes (the own corpus, real mail) downloaded with poplib, curl and
# fetchmail, directly from a private Dovecot and through ruvane with the real
# classifier, in interleaved rounds; prints medians and proxy/direct ratios,
# and bogofilter's own time on the same messages as the floor.
#   bench/relay.sh [BUILD_HOME] [--parts mailbox,real,sizes,clients,pop3s] [--rounds N] ...
# (bench/relay.py --help tells the rest)
# BUILD_HOME defaults to build/home (cmake --build build --target vandrel_home).
# Run as root: Dovecot must hand the mail to a uid of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
home=build/home
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    home=$1
    shift
fi
if [ ! -x "$home/ruvane" ]; then
    echo "bench: no built home folder at $home (cmake --build build --target vandrel_home)" >&2
    exit 2
fi
exec python3 bench/relay.py "$home" "$@"

#!/usr/bin/env bash
# Installs with apt-get whatever of the build and test tools is missing.
set -euo pipefail
packages=(g++ cmake ninja-build libgtest-dev python3 bogofilter dovecot-core dovecot-pop3d
          fetchmail tmux curl procps time)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}"
fi

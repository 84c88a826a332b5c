#!/usr/bin/env bash
# Checks that every C++ file of the tree is laid out as .clang-format says,
# except those scripts/format-exceptions.txt names. Lists the files that are
# not and fails; `clang-format -i FILE` lays one out.
set -euo pipefail
cd "$(dirname "$0")/.."
exceptions=$(grep -v '^#' scripts/format-exceptions.txt | grep -v '^$' || true)
status=0
while IFS= read -r file; do
    if grep -qxF "$file" <<<"$exceptions"; then
        continue
    fi
    if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
        echo "not formatted: $file (clang-format -i $file)" >&2
        status=1
    fi
done < <(git ls-files '*.cpp' '*.hpp')
exit $status

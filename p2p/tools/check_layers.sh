#!/bin/sh
# Lists the include edges between the folders of p2p/src (code, not tests or fuzz targets) with
# their counts, and fails when the edges form a cycle: the folders are layers, each including
# only the ones below it. Usage: check_layers.sh [p2p/src]
set -eu
src=${1:-$(dirname "$0")/../src}
edges=$(
  find "$src" -mindepth 2 \( -name '*.h' -o -name '*.cpp' \) \
    ! -name '*_test.cpp' ! -name '*_fuzz.cpp' | sort | while read -r file; do
    from=$(basename "$(dirname "$file")")
    sed -n 's|^#include "\([a-z_]*\)/.*"|\1|p' "$file" | while read -r to; do
      if [ "$to" != "$from" ] && [ -d "$src/$to" ]; then echo "$from $to"; fi
    done
  done | sort | uniq -c
)
echo "$edges" | awk 'NF == 3 { printf "%-8s -> %-8s %3d\n", $2, $3, $1 }'
if ! loops=$(echo "$edges" | awk 'NF == 3 { print $2, $3 }' | tsort 2>&1 > /dev/null); then
  echo "cycle among the folders of $src:" >&2
  echo "$loops" >&2
  exit 1
fi
echo "no cycle"

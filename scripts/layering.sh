#!/usr/bin/env bash
# Fails when a file includes a folder that comes later in the layer order:
# a folder may include only folders before it (and itself). Inside storage/,
# format/ is a leaf that includes no other part of storage/.
set -euo pipefail
cd "$(dirname "$0")/.."

order=(platform foundation wire storage expressions cursor sql framework components gui app server)
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

status=0
while IFS= read -r file; do
  top=${file%%/*}
  [ -n "${rank[$top]:-}" ] || continue
  while IFS=: read -r line inc; do
    target=${inc%%/*}
    if [ -n "${rank[$target]:-}" ] && [ "${rank[$target]}" -gt "${rank[$top]}" ]; then
      echo "$file:$line: includes $inc, a later layer than $top/"
      status=1
    fi
    if [[ $file == storage/format/* && $inc == storage/* && $inc != storage/format/* ]]; then
      echo "$file:$line: storage/format/ is a leaf but includes $inc"
      status=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
           sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/' || true)
done < <(git ls-files '*.h' '*.cpp')

if [ $status -eq 0 ]; then echo "layering: fine"; fi
exit $status

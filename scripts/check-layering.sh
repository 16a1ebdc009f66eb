#!/usr/bin/env bash
# Checks the library graph: no library under src/ includes a header of a
# library that src/CMakeLists.txt lists after it. The controller program sits
# on top and may include them all. Prints each offending include; exits 1 on any.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mapfile -t order < <(sed -n 's/^add_subdirectory(\([a-z_]*\)).*/\1/p' "$root/src/CMakeLists.txt")
status=0
for ((i = 0; i < ${#order[@]}; i++)); do
  lib=${order[i]}
  [ "$lib" = controller ] && continue
  for ((j = i + 1; j < ${#order[@]}; j++)); do
    later=${order[j]}
    if hits=$(grep -rnE "#include \"$later/" "$root/src/$lib" --include='*.h' --include='*.cpp'); then
      echo "$hits" | sed "s#^$root/##; s#\$#  ($lib includes $later)#"
      status=1
    fi
  done
done
exit $status

#!/usr/bin/env bash
# Fails when a program or library under the folders given has an empty entry
# in its library search path (RUNPATH or RPATH): the loader takes it as the
# current directory, where anyone may have put a library of that name.
set -euo pipefail
checked=0
failed=0
while IFS= read -r -d '' file; do
  readelf -h "$file" >/dev/null 2>&1 || continue
  checked=$((checked + 1))
  while IFS= read -r line; do
    path=${line#*[}
    path=${path%]}
    if [[ "$path" == "" || "$path" == :* || "$path" == *: || "$path" == *::* ]]; then
      echo "FAIL: $file searches the current directory for libraries: [$path]" >&2
      failed=1
    fi
  done < <(readelf -d "$file" | grep -E '\((RUN)?PATH\)' || true)
done < <(find "$@" -type f \( -name '*.so' -o -perm -u+x \) -not -path '*/CMakeFiles/*' -print0)
[[ $checked -gt 0 ]] || { echo "FAIL: no program or library under $*" >&2; exit 1; }
[[ $failed -eq 0 ]] || exit 1
echo "$checked programs and libraries search no current directory"

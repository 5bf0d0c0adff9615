#!/usr/bin/env bash
# The end-to-end demonstration: runs every program the build has produced so
# far and shows that it starts.
set -euo pipefail
build=${1:-build}
shopt -s nullglob
found=0
for prog in keyhost plr_read tvdconv plr_adm plr_admc apisample apisamplec plr_op plr_mqm; do
  path=$(find "$build" -maxdepth 3 -type f -name "$prog" -perm -u+x | head -n 1)
  [[ -n "$path" ]] || continue
  found=1
  echo "== $prog"
  "$path" --help </dev/null || true
done
if ((found == 0)); then
  echo "The libraries are built; no program of the system has been built yet."
  ls "$build"/*.so 2>/dev/null || true
fi

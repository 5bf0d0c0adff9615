#!/usr/bin/env bash
# Installs the build under a temporary root and checks what landed there.
set -euo pipefail
build=$1
data=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix=/opt/pelorine
DESTDIR="$root" cmake --install "$build" --prefix "$prefix" >/dev/null
tree="$root$prefix"

fail() { echo "FAIL: $*"; exit 1; }
for program in keyhost plr_read tvdconv plr_adm plr_admc apisample apisamplec plr_op plr_mqm plr_mqtrm plr_mqagent; do
  [[ -x "$tree/bin/$program" ]] || fail "$program not installed"
done
for file in "$tree"/bin/* "$tree"/lib/*.so; do
  deps=$(ldd "$file")
  ! grep -q "not found" <<<"$deps" || fail "$file: $(grep 'not found' <<<"$deps")"
  # The system's own libraries come from the installed tree, never the build.
  while read -r name _ path _; do
    [[ "$path" == "$tree/"* ]] || fail "$file loads $name from $path"
  done < <(grep -E '^\s*lib(guard_|plr)' <<<"$deps" || true)
done
[[ -f "$tree/include/pelorine/guard_api.h" && -f "$tree/include/pelorine/plr_api.h" ]] || fail "public headers"
[[ -f "$tree/share/java/pelorine.jar" ]] || fail "pelorine.jar"
ls "$root$data"/conv/*.tbl >/dev/null 2>&1 || fail "code-page tables not under $data/conv"
# An installed program runs: tvdconv without arguments shows its banner and usage.
out=$("$tree/bin/tvdconv" </dev/null 2>&1 || true)
grep -q "Lumivar Secure" <<<"$out" || fail "tvdconv did not run: $out"
echo "installed tree is self-contained"

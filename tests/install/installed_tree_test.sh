#!/usr/bin/env bash
# Installs the build under a temporary root and checks what landed there.
# Arguments: build directory, data directory, C compiler, C++ compiler, and
# the build's compiler options as a CMake list.
set -euo pipefail
build=$1
data=$2
cc=$3
cxx=$4
IFS=';' read -r -a options <<<"$5"
sources=$(dirname "$0")
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix=/opt/pelorine
DESTDIR="$root" cmake --install "$build" --prefix "$prefix" >/dev/null
tree="$root$prefix"

fail() { echo "FAIL: $*" >&2; exit 1; }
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
bash "$sources/search_path_check.sh" "$tree" >/dev/null || fail "a search path of the installed tree"
[[ -f "$tree/include/pelorine/guard_api.h" && -f "$tree/include/pelorine/plr_api.h" ]] || fail "public headers"
[[ -f "$tree/share/java/pelorine.jar" ]] || fail "pelorine.jar"
[[ -f "$tree/share/pelorine/ldap/pelorine.schema" ]] || fail "the directory schema"
ls "$root$data"/conv/*.tbl >/dev/null 2>&1 || fail "code-page tables not under $data/conv"
# An installed program runs: tvdconv without arguments shows its banner and usage.
out=$("$tree/bin/tvdconv" </dev/null 2>&1 || true)
grep -q "Lumivar Secure" <<<"$out" || fail "tvdconv did not run: $out"

# Applications build on the installed headers and libraries alone: no path
# of the source tree or the build is given to the compilers.
mqroot=$(mktemp -d -p "$root")
# An API context makes the certificate databases in the data directory.
datadir=$(mktemp -d -p "$root")
app() {
  local compiler=$1 standard=$2 source=$3
  local program="$root/$(basename "$source").app"
  "$compiler" "${options[@]}" "$standard" -pedantic -I"$tree/include/pelorine" "$sources/$source" \
    -L"$tree/lib" -lplr_api -lguard_api -lplr_mq -Wl,-rpath,"$tree/lib" -o "$program" ||
    fail "$source does not build on the installed tree"
  PELORINE_MQ_ROOT=$mqroot PLRSDIR=$datadir "$program" || fail "$source did not run"
}
# expect <what> <output> <line pattern>...
expect() {
  local what=$1 out=$2 line
  shift 2
  for line in "$@"; do
    grep -q "$line" <<<"$out" || fail "$what: no line $line in: $out"
  done
}
expect "C application" "$(app "$cc" -std=c11 installed_c_app.c)" \
  "^trailer 208$" "^version GuardCore: .*GuardApi: .*PlrApi: " "^format \[        \]$" "^MQCONN 2: "
expect "C++ application" "$(app "$cxx" -std=c++11 installed_cxx_app.cpp)" \
  "^context 0 0$" "^error Output buffer too short$" "^trailer type 0$" "^wait 1$"

# A user without root installs under a prefix of their own: the data path
# may refuse the tables, but everything the prefix takes lands there, the
# directory's schema included.
if [[ $(id -u) == 0 ]]; then
  userprefix=$(mktemp -d -p "$root")
  chmod 0755 "$root"
  chown 65534:65534 "$userprefix"
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    cmake --install "$build" --prefix "$userprefix" >/dev/null 2>&1 || true
  [[ -x "$userprefix/bin/plr_adm" ]] || fail "a user's install under a prefix: no programs"
  [[ -f "$userprefix/share/pelorine/ldap/pelorine.schema" ]] || fail "a user's install leaves the directory schema out"
fi
echo "installed tree is self-contained"

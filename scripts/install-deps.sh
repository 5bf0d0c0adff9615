#!/usr/bin/env bash
# Puts every Debian package the project builds, tests and runs with on this
# machine. Does nothing when all are present; refreshes the package lists only
# when something has to be installed.
set -euo pipefail

packages=(
  build-essential g++ cmake make ninja-build pkg-config ccache
  libssl-dev openssl
  libcrypto++-dev
  libldap-dev slapd ldap-utils
  libsqlite3-dev sqlite3
  man-db groff-base
  openjdk-17-jdk-headless
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  util-linux procps
  python3
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Runs the whole suite on the normal build, the unit and process labels on
# the AddressSanitizer build, and every test of the ThreadSanitizer build
# (the key store, the key server and the data area). Fails when any fails.
set -uo pipefail
build=${1:-build}
asan_build=${2:-build-asan}
jobs=${3:-$(nproc)}
tsan_build=${4:-build-tsan}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
if [[ ${CI:-} == true ]]; then
  echo "== CI=true: a test that finds a capability of the machine missing fails"
fi
echo "== normal build: every test"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error || status=1
echo "== sanitizer build: unit and process tests"
ctest --test-dir "$asan_build" -j "$jobs" --output-on-failure -L 'unit|process' || status=1
echo "== thread sanitizer build: key store, key server and data area"
ctest --test-dir "$tsan_build" -j "$jobs" --output-on-failure --no-tests=error || status=1
exit $status

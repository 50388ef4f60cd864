#!/usr/bin/env bash
# Builds and runs every test: a plain build, then a second tree under AddressSanitizer and
# UndefinedBehaviorSanitizer. Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs="$(nproc)"
export QT_QPA_PLATFORM=offscreen

build_and_test() {
    local tree="$1"
    shift
    echo "== $tree"
    cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > /dev/null
    cmake --build "$tree" -j"$jobs"
    ctest --test-dir "$tree" --output-on-failure -j"$jobs" --timeout 300
}

build_and_test build
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:suppressions=$PWD/tests/sanitizers/lsan.supp" \
LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    build_and_test build-asan -DQUILLMERE_SANITIZE=address,undefined
echo "All tests passed."

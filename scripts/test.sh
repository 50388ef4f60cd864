#!/usr/bin/env bash
# Builds and runs every test: a plain build; a second tree under AddressSanitizer and
# UndefinedBehaviorSanitizer; a third under ThreadSanitizer for the tests where threads meet
# (the simulated library, the watchdog, texts from other threads, interrupts at awkward
# moments, the Modbus backend's polling, the virtual clock's interposer and timekeeper); and the fuzz targets (the field conversions, the backplane file, a profile file, a scenario file) for
# a minute each on their seed corpora.
# Any failure, sanitizer report or compiler warning fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests

jobs="$(nproc)"
export QT_QPA_PLATFORM=offscreen

# The sanitizers' runtimes want the address layout they were built for; some kernels randomise
# more than they can map around. Where the system lets us, the tests run without randomisation.
no_aslr=()
if setarch "$(uname -m)" -R true 2> /dev/null; then
    no_aslr=(setarch "$(uname -m)" -R)
fi

# build_and_test TREE [--tests REGEX] [--target TARGET] [CMAKE-ARGS...]
build_and_test() {
    local tree="$1" selection=() targets=()
    shift
    while [ $# -gt 0 ]; do
        case "$1" in
            --tests) selection=(-R "$2"); shift 2 ;;
            --target) targets=(--target "$2"); shift 2 ;;
            *) break ;;
        esac
    done
    echo "== $tree"
    cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
        -DQUILLMERE_WARNINGS_AS_ERRORS=ON "$@" > /dev/null
    cmake --build "$tree" -j"$jobs" "${targets[@]}"
    "${no_aslr[@]}" ctest --test-dir "$tree" --output-on-failure -j"$jobs" --timeout 600 "${selection[@]}"
}

build_and_test build
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    build_and_test build-asan -DQUILLMERE_SANITIZE=address,undefined
# Qt's own libraries are not instrumented: what they touch is left out of the checks, our code
# is checked in full, and nothing is suppressed. The tests start hundreds of short processes, so
# each waits a tenth of a second for races at its end rather than the default second.
TSAN_OPTIONS="halt_on_error=1:ignore_noninstrumented_modules=1:second_deadlock_stack=1:atexit_sleep_ms=100" \
    build_and_test build-tsan --tests "vlxsim|vclock|modbus|watchdog|faults|interrupt|framework_test" -DQUILLMERE_SANITIZE=thread
CC=clang CXX=clang++ build_and_test build-fuzz --tests _fuzz --target fuzz_targets -DQUILLMERE_FUZZ=ON
echo "All tests passed."

#!/usr/bin/env bash
# Builds the tool and starts it on the simulated I/O module.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "Quillmere needs a display: run this from a desktop session, or set DISPLAY to a running X server." >&2
    exit 1
fi
scripts/install-deps.sh
# Without the tests, whose libraries only scripts/test.sh installs.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF > /dev/null
cmake --build build -j"$(nproc)" --target quillmere vlxsim
exec build/quillmere "$@"

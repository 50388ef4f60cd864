#!/usr/bin/env bash
# Installs the Debian packages the project needs, if any is missing: by default those that build
# and run the tool; with --tests also those of the tests, the sanitizers, fuzzing, the benchmarks
# and the checks of the installation and the Debian package; with --screenshots those that
# scripts/screenshot.sh drives the tool with.
set -euo pipefail

packages=(
    cmake make g++ pkg-config
    qt6-base-dev libgl-dev
    libmodbus-dev libinih-dev
    nlohmann-json3-dev
    libmicrohttpd-dev
    libre2-dev  # vlxsim run's regular expressions
    fonts-liberation fonts-dejavu-core fonts-dejavu-extra
)
for option in "$@"; do
    case "$option" in
        --tests)
            packages+=(
                libgtest-dev libbenchmark-dev
                clang libclang-rt-14-dev
                lintian desktop-file-utils appstream man-db dpkg-dev file
                xvfb openbox xdotool
                x11-utils  # xprop, for the class the window carries
                # Qt's platform interface, for the desktop theme whose font the tests change live.
                qt6-base-private-dev
            )
            # Modbus/TCP clients (and a server) written elsewhere, for the tests and the
            # benchmark of `vlxsim serve`; pymodbus imports its serial transport even for TCP.
            packages+=(mbpoll python3-pymodbus python3-serial-asyncio)
            # The readers `vlxsim export`'s files are tested with: the waveform viewer, a logic
            # analyser's reader, a browser, an XML checker, and ImageMagick for the pixels.
            packages+=(gtkwave sigrok-cli chromium imagemagick libxml2-utils python3)
            # The Python package's tests and its pytest plugin's.
            packages+=(python3-pytest)
            # `pip install ./python` into a virtual environment, offline, with Debian's build
            # tools.
            packages+=(python3-venv python3-setuptools python3-wheel)
            # The instructions of the tool's start-up, counted in bench/run.py.
            packages+=(valgrind)
            # GNU time measures vlxsim export's peak memory in bench/export_memory.py.
            packages+=(time)
            # promtool checks the metrics; a real Prometheus scrapes the lab of servers; the
            # user unit of `vlxsim serve` is checked with systemd-analyze.
            packages+=(prometheus systemd)
            # vlxsim run's reports, read as CI reads them: TAP by prove, JUnit by these.
            packages+=(perl python3-junitparser)
            ;;
        --screenshots) packages+=(xvfb openbox xdotool imagemagick x11-apps xterm mbpoll gtkwave chromium) ;;
        *)
            echo "install-deps.sh: no option \"$option\" (there are --tests and --screenshots)" >&2
            exit 2
            ;;
    esac
done

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"

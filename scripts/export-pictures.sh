#!/usr/bin/env bash
# The pictures of vlxsim/README.md's export section, from a real recording: the tool's dialog,
# clicked with xdotool on a virtual display and a backplane file of its own, arms slot 0 with a
# timeout of 1 s, refreshes it (seven refreshes made to fail: a near miss) and stops so that it
# runs out, while `vlxsim record` records.
#   docs/export-timeline.png   the recording's HTML page, drawn by headless Chromium
#   docs/export-gtkwave.png    GTKWave on the exported dump, opened by its .gtkw save file
# Needs what scripts/install-deps.sh --screenshots installs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --screenshots
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF > /dev/null
cmake --build build -j"$(nproc)" --target quillmere vlxsim > /dev/null

work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export DISPLAY=:96 VLXSIM_BACKPLANE="$work/backplane"
vlxsim=build/vlxsim/vlxsim
Xvfb "$DISPLAY" -screen 0 1400x900x24 -nolisten tcp &
sleep 1
openbox > /dev/null 2>&1 &
sleep 1
"$vlxsim" reset

QT_QPA_PLATFORM=xcb build/quillmere > "$work/stdout" &
tool=$!
window=""
for _ in $(seq 50); do
    window="$(xdotool search --onlyvisible --name '^Quillmere$' 2>/dev/null | head -n 1)" && [ -n "$window" ] && break
    sleep 0.2
done
[ -n "$window" ] || { echo "the dialog did not appear" >&2; exit 1; }
sleep 1
"$vlxsim" record -o "$work/recording.jsonl" &
recorder=$!
sleep 0.5
# Clicks a point given in dialog units (base units 6 by 13) of the client area.
click_du() {
    xdotool mousemove --window "$window" $(( $1 * 6 / 4 )) $(( $2 * 13 / 8 )) click 1
    sleep 0.3
}
type_into_du() {
    click_du "$1" "$2"
    xdotool key --window "$window" ctrl+a BackSpace
    xdotool type --window "$window" "$3"
}
type_into_du 100 28 0                # DO Slot: 0
click_du 164 51                      # Write DO: ffffffff, every lamp lit
type_into_du 93 141 1                # WDTTimeout: 1
type_into_du 101 159 a5              # The SafeValue: a5
click_du 70 176                      # Set SafeValue and Enable WDT
sleep 1.5                            # refreshed every 100 ms
"$vlxsim" fail 0 RefreshModuleWDT 7  # seven refreshes fail: a near miss
sleep 1.5
click_du 163 140                     # Stop Refresh
sleep 2                              # the watchdog runs out a second after its last refresh
click_du 164 73                      # Read DO
sleep 0.5
kill "$tool"
wait "$tool" || true
kill -TERM "$recorder"
wait "$recorder"

"$vlxsim" export "$work/recording.jsonl" -o "$work/timeline.html"
"$vlxsim" export "$work/recording.jsonl" -o "$work/timeline.vcd"
mkdir -p docs
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars \
    --user-data-dir="$work/profile" --screenshot="$work/timeline.png" --window-size=1240,640 \
    "file://$work/timeline.html" 2> /dev/null
convert "$work/timeline.png" -trim +repage -bordercolor white -border 16 docs/export-timeline.png

gtkwave "$work/timeline.gtkw" > /dev/null 2>&1 &
viewer=$!
sleep 4
xdotool search --onlyvisible --name 'GTKWave' windowsize 1400 900 windowmove 0 0 2> /dev/null || true
sleep 1
import -window root "$work/screen.png"
convert "$work/screen.png" -trim +repage docs/export-gtkwave.png
kill "$viewer"

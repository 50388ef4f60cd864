#!/usr/bin/env bash
# Screenshots of the real tool for the docs, on a virtual display with a window manager,
# clicking its buttons with xdotool on a backplane file of its own:
#   docs/dialog.png        the dialog as it starts
#   docs/wdt-timeout.png   after arming with a timeout of 3, "Stop Refresh" and the expiry
#   docs/watch-armed.png   the dialog refreshing, beside `vlxsim watch` in a terminal
#   docs/watch-expired.png the same after the watchdog ran out
#   docs/serve-mbpoll.png  `vlxsim watch` beside mbpoll arming and refreshing through `vlxsim serve`
# `scripts/screenshot.sh serve` makes only the last.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --screenshots
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF > /dev/null
cmake --build build -j"$(nproc)" --target quillmere vlxsim > /dev/null

work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export DISPLAY=:97 VLXSIM_BACKPLANE="$work/backplane"
Xvfb "$DISPLAY" -screen 0 1600x400x24 -nolisten tcp &
sleep 1
openbox > /dev/null 2>&1 &
sleep 1
shoot_screen() {
    import -window root "$work/screen.png"
    convert "$work/screen.png" -trim +repage "$1"
}
mkdir -p docs

# A Modbus client at work, on the left; the backplane as `vlxsim watch` shows it, on the right.
# The commands shown are the ones run.
shoot_serve() {
    cat > "$work/client.sh" << 'SCRIPT'
PATH="$PWD/build/vlxsim:$PATH"
shown() { printf '\033[1m$ %s\033[0m\n' "$*"; "$@" 2>&1 | grep -E 'listening|Written|failed'; }
printf '\033[1m$ %s\033[0m\n' "vlxsim serve &"
vlxsim serve &
serve=$!
trap 'kill $serve' EXIT HUP TERM
sleep 1
shown mbpoll -m tcp -p 1502 -0 -r 0 127.0.0.1 0xffff 0xffff
shown mbpoll -m tcp -p 1502 -0 -r 2 127.0.0.1 0xa5 0 3 1
printf '\033[1m$ %s\033[0m\n' "while mbpoll -m tcp -p 1502 -0 -r 6 127.0.0.1 1 > /dev/null; do sleep 1; done"
for refresh in 1 2 3 4 5 6 7 8 9 10; do
    mbpoll -m tcp -p 1502 -0 -r 6 127.0.0.1 1 | grep -E 'Written|failed'
    sleep 1
done
SCRIPT
    xterm -geometry 80x14+0+0 -fa "DejaVu Sans Mono" -fs 8 -bg black -fg grey90 \
        -title "Modbus client" -e bash "$work/client.sh" &
    xterm -geometry 166x12+572+0 -fa "DejaVu Sans Mono" -fs 8 -bg black -fg grey90 \
        -title "vlxsim watch" -e build/vlxsim/vlxsim watch &
    sleep 5.5                        # serving, written, armed, and refreshed three times
    shoot_screen docs/serve-mbpoll.png
}
if [ "${1:-}" = "serve" ]; then
    shoot_serve
    exit 0
fi

QT_QPA_PLATFORM=xcb build/quillmere > "$work/stdout" &
tool=$!
window=""
for _ in $(seq 50); do
    window="$(xdotool search --onlyvisible --name '^Quillmere$' 2>/dev/null | head -n 1)" && [ -n "$window" ] && break
    sleep 0.2
done
[ -n "$window" ] || { echo "the dialog did not appear" >&2; exit 1; }
sleep 1

# The dialog sits at the screen's top left; the terminal, when there is one, to its right.
shoot_dialog() {
    import -window root "$work/screen.png"
    convert "$work/screen.png" -crop 395x400+0+0 +repage -trim +repage "$1"
}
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

shoot_dialog docs/dialog.png

xterm -geometry 166x12+398+0 -fa "DejaVu Sans Mono" -fs 8 -bg black -fg grey90 \
    -title "vlxsim watch" -e build/vlxsim/vlxsim watch &
watch_terminal=$!
sleep 2
type_into_du 100 28 0                # DO Slot: 0
click_du 164 51                      # Write DO: ffffffff, every lamp lit
type_into_du 93 141 3                # WDTTimeout: 3
type_into_du 101 159 a5              # The SafeValue: a5
click_du 70 176                      # Set SafeValue and Enable WDT
sleep 1.5
shoot_screen docs/watch-armed.png
click_du 163 140                     # Stop Refresh
sleep 4                              # the watchdog runs out after 3 s
click_du 164 73                      # Read DO
sleep 0.5
shoot_screen docs/watch-expired.png
shoot_dialog docs/wdt-timeout.png
echo "standard output of the tool:"
cat "$work/stdout"
kill "$tool" "$watch_terminal"
build/vlxsim/vlxsim reset
shoot_serve

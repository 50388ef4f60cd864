#!/usr/bin/env bash
# Draws docs/lab-time-left.png: Prometheus's own graph of vlxsim_watchdog_time_left_seconds
# over a short lab run, four `vlxsim serve --metrics` on loopback addresses of their own, their
# watchdogs armed and refreshed over Modbus/TCP by mbpoll at different paces, one left to
# expire; the page shot by headless Chromium. Everything runs in a scratch folder and every
# process started here ends with the script.
#
#     tests/lab/graph-picture.sh BUILD_DIR [OUTPUT]
#
# Needs Debian's prometheus, mbpoll, chromium, curl and python3, and BUILD_DIR's vlxsim.
set -euo pipefail
build="$(realpath "${1:?usage: graph-picture.sh BUILD_DIR [OUTPUT]}")"
output="$(realpath -m "${2:-$(dirname "$0")/../../docs/lab-time-left.png}")"
scratch="$(mktemp -d /tmp/vlxsim-lab-picture-XXXXXX)"
pids=()
finish() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    wait 2> /dev/null || true
    rm -rf "$scratch"
}
trap finish EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Four servers: their Modbus ports in modbus[], their metrics' targets in targets.
modbus=()
targets=""
for i in 2 3 4 5; do
    mkdir -m 0700 "$scratch/server$i"
    VLXSIM_BACKPLANE="$scratch/server$i/backplane" "$build/vlxsim/vlxsim" serve \
        --listen "127.0.0.$i:0" --metrics "127.0.0.$i:0" > "$scratch/server$i/out" &
    pids+=($!)
done
for i in 2 3 4 5; do
    for _ in $(seq 50); do [ "$(wc -l < "$scratch/server$i/out")" -ge 2 ] && break; sleep 0.1; done
    modbus+=("$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\) .*/\1/p' "$scratch/server$i/out")")
    targets+="${targets:+, }\"$(sed -n 's|.*http://\([0-9.:]*\)/metrics.*|\1|p' "$scratch/server$i/out")\""
done
echo "[{\"targets\": [$targets], \"labels\": {\"lab\": \"bench\"}}]" > "$scratch/targets.json"
cat > "$scratch/prometheus.yml" << YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: vlxsim
    file_sd_configs:
      - files: ['$scratch/targets.json']
YAML
web="$(free_port)"
prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/data" \
    --web.listen-address="127.0.0.1:$web" --log.level=warn 2> "$scratch/prometheus.log" &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$web/-/ready" > /dev/null && break; sleep 0.2; done

# Slot 0 of each: timeout (register 4) and on (register 5) in one write, then refreshes
# (register 6) every few seconds; the fourth is never refreshed and runs out.
arm() { mbpoll -m tcp -0 -a 1 -t 4 -r 4 -1 -q -p "${modbus[$1]}" "127.0.0.$(($1 + 2))" "$2" 1 > /dev/null; }
refresh() { mbpoll -m tcp -0 -a 1 -t 4 -r 6 -1 -q -p "${modbus[$1]}" "127.0.0.$(($1 + 2))" 1 > /dev/null; }
arm 0 10; arm 1 8; arm 2 15; arm 3 12
for second in $(seq 1 45); do
    sleep 1
    [ $((second % 3)) -eq 0 ] && refresh 0
    [ $((second % 5)) -eq 0 ] && refresh 1
    [ $((second % 2)) -eq 0 ] && refresh 2
    # the fourth expires 12 s in, and is armed again 30 s in
    [ "$second" -eq 30 ] && arm 3 12
done

query='vlxsim_watchdog_time_left_seconds{slot="0"}'
url="http://127.0.0.1:$web/graph?g0.expr=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$query")&g0.tab=0&g0.range_input=50s&g0.stacked=0"
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$scratch/chromium" \
    --window-size=1200,980 --virtual-time-budget=15000 --screenshot="$output" "$url" 2> /dev/null
echo "graph-picture.sh: wrote $output"

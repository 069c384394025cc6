#!/usr/bin/env bash
# Peak and running resident memory of ladderview-headless streaming one symbol over QUIC from the relay
# simulator on loopback.
#   bench/quic_client/rss.sh [BIN_DIR] [SECONDS] [RATE]     defaults: build/default/bin 60 50000
# Prints VmRSS every 5 s, then VmHWM (the peak) and what the simulator says it sent.
set -euo pipefail
bin=${1:-build/default/bin}
seconds=${2:-60}
rate=${3:-50000}
work=$(mktemp -d)
sim_pid=
headless_pid=
cleanup() {
  [[ -n $headless_pid ]] && kill "$headless_pid" 2>/dev/null || true
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/sim.out" "$work/in"
LADDERVIEW_LOG=info "$bin/ladderview-relay-sim" --quic 127.0.0.1:0 --api-key rss-key --rate "$rate" \
  >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
exec 3<"$work/sim.out"
read -r ready <&3
address=$(sed -E 's/.*"quic":"([^"]+)".*/\1/' <<<"$ready")
ca=$(sed -E 's/.*"ca":"([^"]+)".*/\1/' <<<"$ready")

mkdir -p "$work/home/config" "$work/home/run"
HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_RUNTIME_DIR=$work/home/run NO_COLOR=1 \
  LADDERVIEW_EXTRA_CA=$ca DBUS_SESSION_BUS_ADDRESS= \
  "$bin/ladderview-headless" --quic-url "quic://$address" --api-key rss-key \
  <"$work/in" >/dev/null 2>"$work/headless.err" &
headless_pid=$!
exec 4>"$work/in"
echo '{"id":1,"cmd":"connect","args":{"symbol":"abat","depth":10}}' >&4

start=$(date +%s)
for ((t = 5; t <= seconds; t += 5)); do
  sleep $((start + t - $(date +%s)))
  printf '%3ss  VmRSS %s\n' "$t" "$(awk '/VmRSS/ {print $2, $3}' "/proc/$headless_pid/status")"
done
echo "peak (VmHWM): $(awk '/VmHWM/ {print $2, $3}' "/proc/$headless_pid/status")"
exec 4>&-
wait "$headless_pid" || true
headless_pid=
kill "$sim_pid"
wait "$sim_pid" || true
sim_pid=
grep -o 'client 1 done: .*' "$work/sim.err" || true
echo "headless warnings: $(grep -c WARN "$work/headless.err" || true) (seq gaps: $(grep -c 'seq gap' "$work/headless.err" || true))"

#!/usr/bin/env bash
# The main job: identify a unit, upload the example firmware, identify again.
# With --port N it works on the unit at COM N; otherwise it starts a virtual
# unit and registers it as a COM number in a private VELOXA_HOME.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
CLI="$BUILD/apps/veloxa-cli"
SIM="$BUILD/sim/veloxa-sim"
FIRMWARE=${FIRMWARE:-examples/261201a_demo_ign.hex}

port=""
profile=avr-m328
while [ $# -gt 0 ]; do
    case "$1" in
    --port) port=$2; shift 2 ;;
    --profile) profile=$2; shift 2 ;;
    *) echo "usage: tools/demo.sh [--port N] [--profile NAME]" >&2; exit 2 ;;
    esac
done

sim_pid=""
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    [ -n "${demo_home:-}" ] && rm -rf "$demo_home"
    return 0
}
trap cleanup EXIT

if [ -z "$port" ]; then
    demo_home=$(mktemp -d)
    export VELOXA_HOME=$demo_home
    port=9
    coproc SIMPROC { exec "$SIM" --profile "$profile" --com "$port"; }
    sim_pid=$SIMPROC_PID
    read -r -t 10 device <&"${SIMPROC[0]}"
    echo "== virtual unit '$profile' on $device, registered as COM$port"
fi

echo "== veloxa-cli --port $port info"
"$CLI" --port "$port" --timeout 10 info
echo
echo "== veloxa-cli --port $port upload $FIRMWARE"
"$CLI" --port "$port" --timeout 10 upload "$FIRMWARE"
echo
echo "== veloxa-cli --port $port info"
"$CLI" --port "$port" --timeout 10 info

#!/usr/bin/env bash
# Runs every benchmark and prints its figures and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
echo "== HEX images against srec_cat"
bench/image_bench.sh "$BUILD"
echo
echo "== package search against cat"
bench/package_bench.sh "$BUILD/bench/package_bench"
echo
echo "== uploads against the virtual unit"
"$BUILD/bench/device_bench" speed
"$BUILD/bench/device_bench" latency
"$BUILD/bench/device_bench" reliability 200
"$BUILD/bench/device_bench" powerloss
"$BUILD/bench/device_bench" safety
echo
echo "== fresh connections under load"
python3 bench/stress.py --build "$BUILD"
echo
echo "== the Windows program under Wine against the Linux one"
python3 bench/wine_upload.py --exe dist/veloxa-cli.exe --cli "$BUILD/apps/veloxa-cli" --sim "$BUILD/sim/veloxa-sim"
echo
echo "== the Windows window under Wine against the Qt window"
python3 bench/wine_window.py --window dist/veloxa.exe --qt "$BUILD/views/qt/veloxa" --sim "$BUILD/sim/veloxa-sim" --source "$PWD"
echo
echo "== the line record: stations forwarding to veloxa-line over PostgreSQL"
python3 bench/line_bench.py --cli "$BUILD/apps/veloxa-cli" --sim "$BUILD/sim/veloxa-sim" --line "$BUILD/line/veloxa-line" --source "$PWD"

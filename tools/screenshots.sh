#!/usr/bin/env bash
# Screenshots of the operator window under Xvfb: normal mode with an identified
# virtual unit (developer controls on), a special updater, and a fuse tester
# connected to the unit; then the questions and refusals the operator meets on
# the way to an upload (box-*.png). Usage: tools/screenshots.sh [OUTPUT_DIR]
# BUILD selects the build folder (default build).
#
# tools/screenshots.sh --windows [OUTPUT_DIR]: the Windows window (dist/veloxa.exe,
# from ./run windows) under Wine, as its tests drive it: each mode at start,
# at 150 % scaling, and the courses of an upload, a pulled unit and a special
# updater, a picture at every status line (one folder per course).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
if [ "${1:-}" = "--windows" ]; then
    OUT=$(mkdir -p "${2:-$BUILD/screenshots-windows}" && cd "${2:-$BUILD/screenshots-windows}" && pwd)
    prefix=$(mktemp -d)
    trap 'rm -rf "$prefix"' EXIT
    python3 tests/wine/gui_test.py --window dist/veloxa.exe --cli dist/veloxa-cli.exe \
        --sim "$BUILD/sim/veloxa-sim" --pack "$BUILD/apps/veloxa-pack" --linux-cli "$BUILD/apps/veloxa-cli" \
        --linux-window "$BUILD/views/qt/veloxa" --source "$PWD" --prefix "$prefix/prefix" --screens "$OUT"
    find "$OUT" -name '*.png' | sort
    exit 0
fi
OUT=$(mkdir -p "${1:-$BUILD/screenshots}" && cd "${1:-$BUILD/screenshots}" && pwd)
VELOXA="$PWD/$BUILD/views/qt/veloxa"
SIM="$PWD/$BUILD/sim/veloxa-sim"
CLI="$PWD/$BUILD/apps/veloxa-cli"
PACK="$PWD/$BUILD/apps/veloxa-pack"
COM=7

work=$(mktemp -d)
sim_pid=""
sim2_pid=""
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    [ -n "$sim2_pid" ] && kill "$sim2_pid" 2>/dev/null && wait "$sim2_pid" 2>/dev/null
    rm -rf "$work"
    return 0
}
trap cleanup EXIT
export VELOXA_HOME="$work/home"
mkdir -p "$VELOXA_HOME/ports" "$VELOXA_HOME/drive_c"

wait_port() { # com log: until the unit has registered its COM number
    for _ in $(seq 50); do
        [ -e "$VELOXA_HOME/ports/com$1" ] && return 0
        sleep 0.1
    done
    cat "$work/$2" >&2
    exit 1
}

# A unit with a correct info block: serial number, time and version mark.
cat > "$work/unit.profile" <<'PROFILE'
base=avr-m328
info.30=0x61
info.31=11
info.32=12
info.33=17
info.34=0x40
info.35=0x8F
info.36=0x2E
info.37=0x5A
info.38=0x12
info.39=5
info.40=30
info.41=15
info.42=10
info.43=11
info.44=12
info.45=17
PROFILE
"$SIM" --profile-file "$work/unit.profile" --com "$COM" > "$work/sim.log" 2>&1 &
sim_pid=$!
wait_port "$COM" sim.log
printf '[BOOTLOADER]\nComPort=%s\n' "$COM" > "$VELOXA_HOME/Veloxa_v2.0.ini"
printf '[BOOTLOADER]\nComPort=%s\n' "$COM" > "$VELOXA_HOME/Veloxa_v2.0_included.ini"

shoot() { # png program [options...]
    local png=$1 program=$2; shift 2
    xvfb-run -a -s "-screen 0 1280x1024x24" "$program" --screenshot "$OUT/$png" "$@"
    echo "$OUT/$png"
}

# Normal mode, developer level, connected and identified.
printf 'PC 5\n' > "$VELOXA_HOME/drive_c/test_tovik.txt"
cp "$VELOXA" "$work/171212a_veloxa"
shoot normal.png "$work/171212a_veloxa" --connect --ticks 60
rm "$VELOXA_HOME/drive_c/test_tovik.txt"

# A special updater of the example firmware, idle.
mkdir -p "$work/fw"
cp examples/261201a_demo_ign.hex "$work/fw/"
"$CLI" build-updater "$work/fw/261201a_demo_ign.hex" --exe "$work/171212a_veloxa" > /dev/null
shoot updater.png "$work/fw/261201a_demo_ign_uploader.exe" --ticks 10

# A fuse tester, connected to the unit.
cp "$VELOXA" "$work/tester"
"$PACK" "$work/tester" test2.tst
shoot tester.png "$work/tester" --connect --ticks 60

# ---- questions and refusals, each shot as the box opens, answered No ----
box() { # png program [options...]
    local png=$1 program=$2; shift 2
    timeout 30 xvfb-run -a -s "-screen 0 1280x1024x24" "$program" --box-shot "$OUT/$png" "$@"
    [ -e "$OUT/$png" ] || { echo "no box for $png" >&2; exit 1; }
    echo "$OUT/$png"
}
settings() { # com file [more lines...]
    local com=$1 file=$2; shift 2
    { printf '[BOOTLOADER]\nComPort=%s\nDir=%s\n' "$com" "$file"; printf '%s\n' "$@"; } \
        > "$VELOXA_HOME/Veloxa_v2.0.ini"
}

# A second unit, unlocked.
COM2=8
printf 'base=avr-m328\nfuse.1=0xFF\n' > "$work/unlocked.profile"
"$SIM" --profile-file "$work/unlocked.profile" --com "$COM2" > "$work/sim2.log" 2>&1 &
sim2_pid=$!
wait_port "$COM2" sim2.log

cp examples/261201a_demo_ign.hex "$work/fw/171212a_tci_m64.hex"
cp examples/261201a_demo_ign.hex "$work/fw/171201a_demo_ign.hex"

# Normal tool: a file of another unit, then an unlocked unit.
settings "$COM" "$work/fw/171212a_tci_m64.hex"
box box-normal-hw-key.png "$work/171212a_veloxa" --upload
settings "$COM2" "$work/fw/261201a_demo_ign.hex"
box box-normal-not-locked.png "$work/171212a_veloxa" --upload

# Updaters: one for other hardware, one older than the unit's firmware.
printf '[BOOTLOADER]\nComPort=%s\n' "$COM" > "$VELOXA_HOME/Veloxa_v2.0_included.ini"
"$CLI" build-updater "$work/fw/171212a_tci_m64.hex" --exe "$work/171212a_veloxa" > /dev/null
box box-updater-hardware.png "$work/fw/171212a_tci_m64_uploader.exe" --upload
"$CLI" build-updater "$work/fw/171201a_demo_ign.hex" --exe "$work/171212a_veloxa" > /dev/null
box box-updater-older.png "$work/fw/171201a_demo_ign_uploader.exe" --upload

# AUTO with two fitting files in the unit's folder.
mkdir -p "$work/auto"
cp examples/261201a_demo_ign.hex "$work/auto/171002a_demo_ign.hex"
cp examples/261201a_demo_ign.hex "$work/auto/171104b_demo_ign.hex"
printf '0x1010 * hex %s/auto/\n' "$work" > "$VELOXA_HOME/autodirs.txt"
printf 'PC 5\n' > "$VELOXA_HOME/drive_c/test_tovik.txt"
settings "$COM" "" "Auto=1"
box box-auto-several-files.png "$work/171212a_veloxa"
rm "$VELOXA_HOME/drive_c/test_tovik.txt" "$VELOXA_HOME/autodirs.txt"

# ---- an upload's course: start, under way, success, failure ----
# A paced unit, so the upload lasts long enough to be seen; the failure
# pulls it away in mid-upload, as an unplugged adapter would.
COM3=9
paced_pid=""
start_paced() {
    "$SIM" --profile-file "$work/unit.profile" --pace --com "$COM3" > "$work/sim3.log" 2>&1 &
    paced_pid=$!
    wait_port "$COM3" sim3.log
}
stop_paced() {
    [ -n "$paced_pid" ] && kill "$paced_pid" 2>/dev/null && wait "$paced_pid" 2>/dev/null
    paced_pid=""
    return 0
}
trap 'stop_paced; cleanup' EXIT
when() { # png text program [options...]: shot once the status line holds text
    local png=$1 text=$2 program=$3; shift 3
    timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" "$program" --answer yes --screenshot "$OUT/$png" \
        --shot-when "$text" "$@"
    [ -e "$OUT/$png" ] || { echo "no shot for $png" >&2; exit 1; }
    echo "$OUT/$png"
}
failed() { # png program [options...]: the unit goes away once the upload writes
    local png=$1 program=$2; shift 2
    : > "$work/run.log"
    timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" "$program" --answer yes --log-status \
        --screenshot "$OUT/$png" --shot-when "NOT programmed" "$@" > "$work/run.log" &
    local pid=$!
    for _ in $(seq 600); do
        grep -q "status: Uploading firmware" "$work/run.log" && break
        sleep 0.1
    done
    stop_paced
    wait "$pid" || true
    [ -e "$OUT/$png" ] || { cat "$work/run.log" >&2; echo "no shot for $png" >&2; exit 1; }
    echo "$OUT/$png"
}

start_paced
settings "$COM3" "$work/fw/261201a_demo_ign.hex"
shoot normal-start.png "$work/171212a_veloxa" --ticks 10
when normal-updater-created.png "UPLOADER succesfully created" "$work/171212a_veloxa" --create-updater
when normal-uploading.png "Uploading firmware" "$work/171212a_veloxa" --upload
when normal-success.png "succesfully uploaded" "$work/171212a_veloxa" --upload
failed normal-failure.png "$work/171212a_veloxa" --upload

start_paced
printf '[BOOTLOADER]\nComPort=%s\n' "$COM3" > "$VELOXA_HOME/Veloxa_v2.0_included.ini"
when updater-uploading.png "Uploading firmware" "$work/fw/261201a_demo_ign_uploader.exe" --upload
when updater-success.png "succesfully uploaded" "$work/fw/261201a_demo_ign_uploader.exe" --upload
failed updater-failure.png "$work/fw/261201a_demo_ign_uploader.exe" --upload
stop_paced

# The tester: idle, and a unit whose lock bits are not set.
shoot tester-start.png "$work/tester" --ticks 10
printf '[BOOTLOADER]\nComPort=%s\n' "$COM2" > "$VELOXA_HOME/Veloxa_v2.0_included.ini"
when tester-not-locked.png "NOT LOCKED" "$work/tester" --upload

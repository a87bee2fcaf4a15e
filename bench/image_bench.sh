#!/usr/bin/env bash
# Loading and storing a 1 MiB image (Intel HEX and S37) against srec_cat
# converting the same files. Prints best-of-N times and the ratios.
#   bench/image_bench.sh [BUILD_DIR]     BUILD_DIR holds bench/image_bench (use a Release build)
# REPEATS (default 7) sets N.
set -euo pipefail

BUILD=${1:-build}
BENCH=$BUILD/bench/image_bench
REPEATS=${REPEATS:-7}
SIZE=0x100000
[ -x "$BENCH" ] || { echo "no $BENCH; build the target image_bench first" >&2; exit 1; }
command -v srec_cat >/dev/null || { echo "srec_cat not found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Firmware-like contents: code with a few erased gaps, fixed seed.
python3 - "$work/image.bin" <<'PY'
import random, sys
random.seed(2024)
data = bytearray(random.getrandbits(8) for _ in range(0x100000))
for _ in range(12):
    start = random.randrange(0x100000 - 0x3000)
    length = random.randrange(0x100, 0x3000)
    data[start:start + length] = b"\xff" * length
open(sys.argv[1], "wb").write(data)
PY
# 16 data bytes per record, as compilers write them.
srec_cat "$work/image.bin" -binary -unfill 0xFF 16 -o "$work/image.hex" -intel -line-length=44
srec_cat "$work/image.bin" -binary -unfill 0xFF 16 -o "$work/image.s37" -motorola -address-length=4 \
    -execution-start-address 0 -line-length=46

# Best wall time of REPEATS runs of a command, in nanoseconds.
best_ns() {
    local best=0 start end took
    for _ in $(seq "$REPEATS"); do
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
        end=$(date +%s%N)
        took=$((end - start))
        if [ "$best" -eq 0 ] || [ "$took" -lt "$best" ]; then best=$took; fi
    done
    echo "$best"
}

# Process start-up is slow on some machines (sandboxes); the net figures take
# each program's own start-up off, so they compare the conversion work itself.
row() { # label srec_cat_ns ours_ns
    awk -v l="$1" -v s="$2" -v o="$3" -v s0="$srec_start" -v o0="$ours_start" 'BEGIN {
        ns = s - s0; if (ns < 1) ns = 1; no = o - o0; if (no < 1) no = 1
        printf "%-34s %9.1f %9.1f %6.1fx   %9.1f %9.1f %6.1fx\n", l, s / 1e6, o / 1e6, s / o, ns / 1e6, no / 1e6, ns / no }'
}

# Our side must read the files the same as srec_cat does.
"$BENCH" convert "$work/image.s37" "$work/check.hex" "$SIZE"
srec_cat "$work/check.hex" -intel -fill 0xFF 0 "$SIZE" -o "$work/check.bin" -binary
cmp -s "$work/check.bin" "$work/image.bin" || { echo "S37 -> HEX changed the image" >&2; exit 1; }

echo "1 MiB image: $(stat -c %s "$work/image.hex") bytes Intel HEX, $(stat -c %s "$work/image.s37") bytes S37; best of $REPEATS"
srec_start=$(best_ns srec_cat -version)
ours_start=$(best_ns "$BENCH" start)
printf "process start-up: srec_cat %.1f ms, ours %.1f ms\n" "$(awk -v n="$srec_start" 'BEGIN { print n / 1e6 }')" \
    "$(awk -v n="$ours_start" 'BEGIN { print n / 1e6 }')"
printf "%-34s %9s %9s %7s   %9s %9s %7s\n" "whole process, ms" "srec_cat" "ours" "ratio" "net srec" "net ours" "ratio"
hex_srec=$(best_ns srec_cat "$work/image.hex" -intel -o "$work/out1.hex" -intel)
hex_ours=$(best_ns "$BENCH" convert "$work/image.hex" "$work/out2.hex" "$SIZE")
row "HEX -> HEX (load + store)" "$hex_srec" "$hex_ours"
s37_srec=$(best_ns srec_cat "$work/image.s37" -motorola -o "$work/out1.hex" -intel)
s37_ours=$(best_ns "$BENCH" convert "$work/image.s37" "$work/out2.hex" "$SIZE")
row "S37 -> HEX (load + store)" "$s37_srec" "$s37_ours"
load_srec=$(best_ns srec_cat "$work/image.hex" -intel -o "$work/out1.bin" -binary)
row "HEX -> binary vs HEX load + store" "$load_srec" "$hex_ours"
store_srec=$(best_ns srec_cat "$work/image.bin" -binary -o "$work/out1.hex" -intel)
row "binary -> HEX vs HEX load + store" "$store_srec" "$hex_ours"

echo "in process (LoadHex / StoreHex alone):"
for file in image.hex image.s37; do
    printf "  load  %-10s %s\n" "$file" "$("$BENCH" load "$work/$file" "$SIZE" "$REPEATS")"
done
printf "  store %-10s %s\n" "image.hex" "$("$BENCH" store "$work/image.hex" "$SIZE" "$REPEATS")"

#!/usr/bin/env bash
# Finding the package behind a 64 MiB executable against reading the file with
# cat, both from a warm cache. Goal: LoadAttached at most 1.5 x cat.
# Usage: bench/package_bench.sh [path/to/package_bench]   (default: build/bench/package_bench)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-$here/../build/bench/package_bench}
reps=${REPS:-9}
[ -x "$bench" ] || { echo "package_bench not found at $bench (build target package_bench)" >&2; exit 1; }

file=$(mktemp)
trap 'rm -f "$file"' EXIT
head -c $((64 * 1024 * 1024)) /dev/urandom >"$file"
"$bench" attach "$file"

now_ns() { date +%s%N; }
# Best wall time in ms over $reps runs of the given command.
best_ms() {
    local best="" t0 t1 ms
    for ((i = 0; i < reps; i++)); do
        t0=$(now_ns)
        "$@" >/dev/null
        t1=$(now_ns)
        ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", (b - a) / 1e6 }')
        if [ -z "$best" ] || awk -v x="$ms" -v y="$best" 'BEGIN { exit !(x < y) }'; then best=$ms; fi
    done
    echo "$best"
}

cat "$file" >/dev/null # warm the cache
size=$(stat -c %s "$file")
cat_ms=$(best_ms cat "$file")
load_ms=$(best_ms "$bench" load "$file" 1)
inproc=$("$bench" load "$file" "$reps")

echo "file: $size bytes, package at the end, best of $reps runs, warm cache"
echo "cat FILE > /dev/null:              $cat_ms ms"
echo "package_bench load (whole process): $load_ms ms"
echo "$inproc (inside the process)"
awk -v l="$load_ms" -v c="$cat_ms" 'BEGIN {
    r = l / c
    printf "ratio load / cat: %.2f (goal <= 1.50) %s\n", r, (r <= 1.5 ? "met" : "NOT met")
    exit (r <= 1.5 ? 0 : 1)
}'

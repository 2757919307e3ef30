#!/usr/bin/env bash
# Times rawtree against fls -r -u -p on the same volumes, from the page cache.
# Usage: bench/compare_with_fls.sh BUILD_DIR [RUNS]
# BUILD_DIR holds rawtree and tests/volume_builder/ntfs_populate.
set -euo pipefail
build=$(realpath "$1")
runs=${2:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/rawtree-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Milliseconds for the best of $runs runs of a command.
best_ms() {
    local best=""
    for _ in $(seq "$runs"); do
        local start end
        start=$(date +%s%N)
        "$@" > /dev/null
        end=$(date +%s%N)
        local ms=$(( (end - start) / 1000000 ))
        if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
    done
    echo "$best"
}

compare() {
    local label=$1 image=$2
    ln -sfn "$image" "$work/\\\\.\\H:"
    local names
    names=$(fls -r -u -p "$image" | wc -l)
    local ours theirs
    ours=$(cd "$work" && best_ms "$build/rawtree")
    theirs=$(best_ms fls -r -u -p "$image")
    printf '%-28s %7d names  rawtree %5d ms  fls %5d ms  fls/rawtree %s\n' "$label" "$names" "$ours" "$theirs" \
        "$(awk -v a="$theirs" -v b="$ours" 'BEGIN { printf (b > 0 ? "%.1f" : "n/a"), (b > 0 ? a / b : 0) }')"
}

for clusters in 512 4096 65536; do
    image=$work/mixed-$clusters.img
    truncate -s 512M "$image"
    mkntfs -F -q -T -c "$clusters" -s 512 "$image" 2> /dev/null
    "$build/tests/volume_builder/ntfs_populate" "$image" mixed 2> /dev/null
    compare "mkntfs -c $clusters, mixed" "$image"
done

gunzip -c "$root/../shared/fixtures/win10-4k-clusters.vol.gz" > "$work/win10.img"
compare "Windows 10 fixture" "$work/win10.img"

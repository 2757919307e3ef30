#!/usr/bin/env bash
# Times rawtree on EnCase images (E01) of a benchmark volume, made by
# ewfacquire uncompressed and with deflate's fast and best levels, against
# rawtree on the raw volume, against the decompression floor (each chunk that
# rawtree's reads touch, read and unpacked once through libewf, with no
# parsing), and against fls -r -u -p on the raw volume and on an E01; warm and
# cold. It also counts the chunks rawtree unpacks against those it needs.
#
#   bash bench/ewf.sh
#
# Settings, from the environment:
#   SIZE=300k               the volume, by builder profile (1k, 10k, 100k, 300k, 1m)
#   COMPRESSIONS="none fast best"   the E01 images, by ewfacquire -c
#   FLS_ON=fast             the E01 that fls lists (its runs take a minute each at 300k)
#   RUNS=3                  warm rounds (the median is kept)
#   COLD=1                  also time each tool after dropping the page cache (0: skip)
#   COLD_RUNS=3             cold rounds (the median is kept)
#   OUT=bench/results       where ewf.md and the runs (ewf-runs.tsv) go
#   RAWTREE_BENCH_VOLUMES   where volumes and their E01 images are kept between runs
#                           (default ${XDG_CACHE_HOME:-~/.cache}/rawtree-bench)
#   JOBS                    parallel build jobs (default: ninja's)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size=${SIZE:-300k}
compressions=${COMPRESSIONS:-none fast best}
fls_on=${FLS_ON:-fast}
runs=${RUNS:-3}
cold=${COLD:-1}
cold_runs=${COLD_RUNS:-3}
out=${OUT:-$root/bench/results}
source "$(dirname "$0")/one_volume.sh"
grep -q '^RAWTREE_EWF:BOOL=ON$' "$build/CMakeCache.txt" || { echo "bench/ewf.sh: this build reads no EWF images (libewf-dev?)" >&2; exit 1; }
cmake --build "$build" "${jobs[@]}" --target rawtree bench_timed_run bench_replay_reads bench_ewf_chunks \
    bench_count_uncompress > /dev/null
rawtree=$build/rawtree
timed_run=$build/bench/timed_run
replay=$build/bench/replay_reads
ewf_chunks=$build/bench/ewf_chunks
count_uncompress=$build/bench/count_uncompress.so

echo "== E01 images of $(basename "$image")"
declare -A e01 acquired
for c in $compressions; do
    folder=$volumes/ewf/$(basename "$image" .img)-$c
    e01[$c]=$folder/bench.E01
    if [ -f "$folder/made" ]; then
        acquired[$c]=$(cat "$folder/made")
        echo "$c: kept"
        continue
    fi
    rm -rf "$folder"
    mkdir -p "$folder"
    start=$(date +%s.%N)
    ewfacquire -u -q -f encase6 -c "$c" -t "$folder/bench" "$image" > "$folder/acquire.log" 2>&1 ||
        { cat "$folder/acquire.log" >&2; exit 1; }
    acquired[$c]=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
    echo "${acquired[$c]}" > "$folder/made"
    echo "$c: made in ${acquired[$c]} s"
done

work=$build/ewf-work
rm -rf "$work"
mkdir -p "$work/raw" "$out"
ln -s "$image" "$work/raw/\\\\.\\H:"
for c in $compressions; do
    mkdir -p "$work/$c"
    ln -s "${e01[$c]}" "$work/$c/\\\\.\\H:"
done

echo "== listings: every E01's against the raw volume's, byte for byte"
(cd "$work/raw" && "$rawtree" > "$work/raw.txt")
for c in $compressions; do
    (cd "$work/$c" && "$rawtree" > "$work/$c.txt" 2> "$work/$c.err")
    cmp "$work/raw.txt" "$work/$c.txt" || { echo "bench/ewf.sh: the $c E01 lists differently" >&2; exit 1; }
    if grep -q "failed" "$work/$c.err"; then cat "$work/$c.err" >&2; exit 1; fi
    echo "$c: the same, $(wc -c < "$work/$c.txt") bytes; $(head -n 1 "$work/$c.err")"
done

echo "== the chunks rawtree needs (from its reads of the raw volume, traced) and those it unpacks"
(cd "$work/raw" && strace -f -qq -e trace=openat,pread64 -s 0 -o "$work/strace.log" "$rawtree" > /dev/null)
"$replay" convert "$work/strace.log" "$work/reads.bin"
rm "$work/strace.log"
declare -A needed unpacked
for c in $compressions; do
    read -r needed[$c] chunk_bytes < <("$ewf_chunks" --count "${e01[$c]}" "$work/reads.bin")
    unpacked[$c]=n/a
    if [ "$c" != none ]; then
        (cd "$work/$c" && LD_PRELOAD=$count_uncompress COUNT_UNCOMPRESS_OUT=$work/$c.count "$rawtree" > /dev/null 2>&1)
        unpacked[$c]=$(cat "$work/$c.count")
    fi
    echo "$c: $chunk_bytes-byte chunks, ${needed[$c]} needed, ${unpacked[$c]} unpacked (zlib uncompress calls, and inflate to the end at once)"
done

tools=(raw)
for c in $compressions; do tools+=("rawtree-$c" "floor-$c"); done
tools+=(fls-raw "fls-$fls_on")
run_tool() {
    case $1 in
        raw) "$timed_run" -C "$work/raw" "$rawtree" ;;
        rawtree-*) "$timed_run" -C "$work/${1#rawtree-}" "$rawtree" ;;
        floor-*) "$timed_run" "$ewf_chunks" "${e01[${1#floor-}]}" "$work/reads.bin" ;;
        fls-raw) "$timed_run" fls -r -u -p "$image" ;;
        fls-*) "$timed_run" fls -r -u -p "${e01[${1#fls-}]}" ;;
    esac
}
# One timed run of each tool, the first moving on with the round ($1),
# appended to $2; "cold" drops the page cache before each.
time_round() {
    local round=$1 file=$2 cache=$3 i tool ns kib status
    for i in "${!tools[@]}"; do
        tool=${tools[$(( (i + round) % ${#tools[@]} ))]}
        if [ "$cache" = cold ]; then sync; echo 3 > /proc/sys/vm/drop_caches; fi
        read -r ns kib status < <(run_tool "$tool")
        [ "$status" = 0 ] || { echo "bench/ewf.sh: $tool failed ($cache) with status $status" >&2; exit 1; }
        printf '%s\t%s\t%s\t%s\t%s\n' "$cache" "$tool" "$round" "$ns" "$kib" >> "$file"
    done
}

runs_file=$out/ewf-runs.tsv
printf 'cache\ttool\tround\tnanoseconds\tmax_rss_kib\n' > "$runs_file"
echo "== warm cache: $runs rounds"
cat "$image" > /dev/null
for c in $compressions; do cat "${e01[$c]%.E01}".E* > /dev/null; done
for tool in "${tools[@]}"; do run_tool "$tool" > /dev/null; done
for round in $(seq "$runs"); do time_round "$round" "$runs_file" warm; echo "round $round: done"; done
cold_note=""
if [ "$cold" = 1 ]; then
    echo "== cold cache: $cold_runs rounds, each run after sync; echo 3 > /proc/sys/vm/drop_caches"
    if sync && (echo 3 > /proc/sys/vm/drop_caches) 2> /dev/null; then
        for round in $(seq "$cold_runs"); do time_round "$round" "$runs_file" cold; echo "round $round: done"; done
    else
        cold_note="Cold cache: not measured, as this machine does not allow writing /proc/sys/vm/drop_caches."
    fi
fi

# ---- results ----------------------------------------------------------------

# "cache tool ms kib": the medians of each cache and tool.
awk -F'\t' 'NR > 1 { key = $1 " " $2; n[key]++; t[key, n[key]] = $4; m[key, n[key]] = $5 }
    function median(a, key, count,   i, j, v, tmp) {
        for (i = 1; i <= count; i++) v[i] = a[key, i]
        for (i = 2; i <= count; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { tmp = v[j]; v[j] = v[j - 1]; v[j - 1] = tmp }
        return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
    }
    END { for (key in n) printf "%s %.2f %d\n", key, median(t, key, n[key]) / 1e6, median(m, key, n[key]) }' \
    "$runs_file" > "$work/medians.txt"
ms() { awk -v c="$1" -v t="$2" '$1 == c && $2 == t { print $3 }' "$work/medians.txt"; }
mib() { awk -v c="$1" -v t="$2" '$1 == c && $2 == t { printf "%.1f", $4 / 1024 }' "$work/medians.txt"; }
fmt() { awk -v v="$1" 'BEGIN { if (v == "") print "n/a"; else if (v < 100) printf "%.1f", v; else printf "%.0f", v }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "") print ""; else print a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "n/a"; else printf "%.2f", a / b }'; }
bytes() { du -cb "${e01[$1]%.E01}".E* | tail -n 1 | cut -f1; }
segments() { ls "${e01[$1]%.E01}".E* | wc -l; }
grouped() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }
caches=(warm)
[ "$(awk -F'\t' '$1 == "cold"' "$runs_file" | wc -l)" -gt 0 ] && caches+=(cold)

{
    echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), Linux $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg) at the end); output to /dev/null."
    echo "Volume: bench-$size ($(basename "$image"), $(( $(stat -c %s "$image") / 1048576 )) MiB); E01 images by ewfacquire 20140813 (-f encase6, 64 sectors a chunk, 1.4 GiB segments)."
    echo
    echo "The images, and the chunks of $chunk_bytes bytes that rawtree's reads touch (needed) against those it unpacked (zlib \`uncompress\` calls; an uncompressed image has none):"
    echo
    echo "| image | segments | bytes | made in | chunks needed | chunks unpacked |"
    echo "|---|---:|---:|---:|---:|---:|"
    for c in $compressions; do
        echo "| $c | $(segments "$c") | $(grouped "$(bytes "$c")") | ${acquired[$c]} s | $(grouped "${needed[$c]}") | $(grouped "${unpacked[$c]}") |"
    done
    for cache in "${caches[@]}"; do
        count=$runs
        [ "$cache" = cold ] && count=$cold_runs
        echo
        echo "$cache page cache, median of $count rounds, milliseconds. \"Through libewf\" is rawtree on the E01 less rawtree on the raw volume; the floor is each needed chunk read and unpacked once:"
        echo
        echo "| image | rawtree | rawtree, raw volume | through libewf | floor | through libewf / floor | peak MiB |"
        echo "|---|---:|---:|---:|---:|---:|---:|"
        raw=$(ms "$cache" raw)
        for c in $compressions; do
            r=$(ms "$cache" "rawtree-$c")
            f=$(ms "$cache" "floor-$c")
            echo "| $c | $(fmt "$r") | $(fmt "$raw") | $(fmt "$(minus "$r" "$raw")") | $(fmt "$f") | $(ratio "$(minus "$r" "$raw")" "$f") | $(mib "$cache" "rawtree-$c") |"
        done
        echo
        echo "| fls -r -u -p | ms | fls / rawtree on the same |"
        echo "|---|---:|---:|"
        echo "| raw volume | $(fmt "$(ms "$cache" fls-raw)") | $(ratio "$(ms "$cache" fls-raw)" "$raw") |"
        echo "| $fls_on E01 | $(fmt "$(ms "$cache" "fls-$fls_on")") | $(ratio "$(ms "$cache" "fls-$fls_on")" "$(ms "$cache" "rawtree-$fls_on")") |"
    done
    [ -z "$cold_note" ] || { echo; echo "$cold_note"; }
    echo
    echo "rawtree's listing (standard output) of every E01 was its listing of the raw volume, byte for byte."
} > "$out/ewf.md"
cat "$out/ewf.md"
echo
echo "Written: $out/ewf.md, $runs_file"

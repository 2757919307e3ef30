#!/usr/bin/env bash
# Times rawtree against fls -r -u -p, ntfsls -R -a and fsntfsinfo -H, and
# against the floor (what the listing must read, read the fastest way: the
# $MFT in one pass of 1 MiB reads, then the index blocks the walk needs in
# volume order), on benchmark volumes of 10,000 to 1,000,000 names. rawtree's
# own reads, replayed, are timed too, as a diagnostic.
#
#   bash bench/run.sh
#
# Settings, from the environment:
#   RUNS=7                  timed runs of each tool on each volume (the median is kept)
#   SIZES="10k 100k 300k 1m"  volumes, by builder profile (bench-1k is there too, for a smoke run)
#   COLD=1                  also time each tool after dropping the page cache (0: skip)
#   COLD_RUNS=3             cold runs of each tool on each volume (the median is kept)
#   OUT=bench/results       where the table (results.md), the runs (runs.tsv) and the plot go
#   RAWTREE_BENCH_VOLUMES   where volumes are kept between runs
#                           (default ${XDG_CACHE_HOME:-~/.cache}/rawtree-bench)
#   RAWTREE_BASELINE        another rawtree binary to time beside this one, e.g. the
#                           build of an earlier commit, to see what a change did;
#                           its listing must match rawtree's byte for byte
#   JOBS                    parallel build jobs (default: ninja's)
#   VOLUMES_ONLY=1          only build (or keep) the volumes, and time nothing (bench/ewf.sh uses this)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

runs=${RUNS:-7}
sizes=${SIZES:-10k 100k 300k 1m}
cold=${COLD:-1}
cold_runs=${COLD_RUNS:-3}
out=${OUT:-$root/bench/results}
volumes=${RAWTREE_BENCH_VOLUMES:-${XDG_CACHE_HOME:-$HOME/.cache}/rawtree-bench}
build=$root/build-bench
jobs=()
[ -n "${JOBS:-}" ] && jobs=(-j "$JOBS")

bash scripts/install-deps.sh bench

echo "== build (Release)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAWTREE_TESTS=OFF -DRAWTREE_BENCH=ON > /dev/null
cmake --build "$build" "${jobs[@]}" --target rawtree bench_timed_run bench_floor_reads bench_replay_reads > /dev/null
cmake -S tests/volume_builder -B "$build/volume_builder" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build/volume_builder" "${jobs[@]}" > /dev/null
cmake -S bench/index_blocks -B "$build/index_blocks" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build/index_blocks" "${jobs[@]}" > /dev/null
rawtree=$build/rawtree
timed_run=$build/bench/timed_run
floor_reads=$build/bench/floor_reads
replay=$build/bench/replay_reads
index_blocks=$build/index_blocks/index_blocks
populate=$build/volume_builder/ntfs_populate
mkntfs=$(command -v mkntfs || echo /usr/sbin/mkntfs)

names_of() { case $1 in 1k) echo 1000 ;; 10k) echo 10000 ;; 100k) echo 100000 ;; 300k) echo 300000 ;; 1m) echo 1000000 ;; esac; }
image_mib() { case $1 in 1k) echo 64 ;; 10k) echo 128 ;; 100k) echo 512 ;; 300k) echo 1536 ;; 1m) echo 5120 ;; esac; }
for size in $sizes; do
    [ -n "$(names_of "$size")" ] || { echo "bench/run.sh: unknown size $size (1k, 10k, 100k, 300k, 1m)" >&2; exit 2; }
done

# A volume is kept while the builder's sources, the mkntfs version and the
# volume's settings stay the same.
mkntfs_options=(-F -q -Q -T -c 4096 -s 512)
builder_key=$( (cat tests/volume_builder/*.cpp tests/volume_builder/*.h tests/volume_builder/CMakeLists.txt
                "$mkntfs" --version 2>&1 | head -n 1; echo "${mkntfs_options[*]}") | sha256sum | cut -c1-12)

echo "== volumes in $volumes"
mkdir -p "$volumes"
declare -A image
for size in $sizes; do
    base=$volumes/bench-$size-seed1
    image[$size]=$base-$builder_key.img
    if [ -f "${image[$size]}" ] && [ -f "${image[$size]}.summary" ]; then
        echo "bench-$size: kept ($(basename "${image[$size]}"))"
        continue
    fi
    for stale in "$base"-*.img; do [ -e "$stale" ] && rm -f "$stale" "$stale.summary"; done
    partial=${image[$size]}.partial
    rm -f "$partial"
    truncate -s "$(image_mib "$size")M" "$partial"
    if ! log=$("$mkntfs" "${mkntfs_options[@]}" "$partial" 2>&1); then echo "$log" >&2; exit 1; fi
    start=$(date +%s.%N)
    "$populate" "$partial" "bench-$size" 1 2> "$partial.log" || { cat "$partial.log" >&2; rm -f "$partial"*; exit 1; }
    echo "bench-$size: built in $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }') s"
    mv "$partial.log" "${image[$size]}.summary"
    mv "$partial" "${image[$size]}"
done
[ "${VOLUMES_ONLY:-0}" = 1 ] && exit 0

work=$build/bench-work
rm -rf "$work"
mkdir -p "$work" "$out"

# Tools by name; each runs on the volume of size $1.
baseline=${RAWTREE_BASELINE:+$(realpath "$RAWTREE_BASELINE")}
tools=(rawtree ${baseline:+baseline} floor replay fls ntfsls fsntfsinfo)
peers=(fls ntfsls fsntfsinfo)
title() {
    case $1 in
        baseline) echo "rawtree (baseline)" ;;
        replay) echo "rawtree's reads replayed" ;;
        fls) echo "fls -r -u -p" ;;
        ntfsls) echo "ntfsls -R -a" ;;
        fsntfsinfo) echo "fsntfsinfo -H" ;;
        *) echo "$1" ;;
    esac
}
run_tool() {
    local tool=$1 size=$2 img=${image[$2]}
    case $tool in
        rawtree) "$timed_run" -C "$work/$size" "$rawtree" ;;
        baseline) "$timed_run" -C "$work/$size" "$baseline" ;;
        floor) "$timed_run" "$floor_reads" "$img" "$work/$size/index-blocks.bin" ;;
        replay) "$timed_run" "$replay" "$img" "$work/$size/reads.bin" ;;
        fls) "$timed_run" fls -r -u -p "$img" ;;
        ntfsls) "$timed_run" ntfsls -R -a "$img" ;;
        fsntfsinfo) "$timed_run" fsntfsinfo -H "$img" ;;
    esac
}

echo "== the floor's reads: the \$MFT from record 0, the index blocks through libntfs-3g"
for size in $sizes; do
    mkdir -p "$work/$size"
    ln -sfn "${image[$size]}" "$work/$size/\\\\.\\H:"
    "$index_blocks" "${image[$size]}" "$work/$size/index-blocks.bin" > "$work/$size/index-blocks.txt"
    read -r mft_reads mft_bytes _ index_reads index_bytes < <("$floor_reads" --list "${image[$size]}" \
        "$work/$size/index-blocks.bin" "$work/$size/floor.bin" | cut -d' ' -f2-)
    in_use=$(sed -n 's/.*records_in_use=\([0-9]*\).*/\1/p' "$work/$size/index-blocks.txt")
    blocks=$(sed -n 's/.*index_blocks=\([0-9]*\).*/\1/p' "$work/$size/index-blocks.txt")
    echo "$size $in_use $mft_reads $mft_bytes $blocks $index_reads $index_bytes" >> "$work/floor.txt"
    echo "bench-$size: $in_use records in use; \$MFT: $mft_reads reads, $((mft_bytes / 1048576)) MiB;" \
        "$blocks index blocks: $index_reads reads, $((index_bytes / 1048576)) MiB"
done

echo "== rawtree's reads, recorded with strace (for the replay, and to compare with the floor's)"
for size in $sizes; do
    (cd "$work/$size" && strace -f -qq -e trace=openat,pread64 -s 0 -o strace.log "$rawtree" > /dev/null)
    "$replay" convert "$work/$size/strace.log" "$work/$size/reads.bin"
    rm "$work/$size/strace.log"
    read -r count bytes merged < <("$replay" stats "$work/$size/reads.bin")
    read -r distinct outside missed < <("$replay" cover "$work/$size/reads.bin" "$work/$size/floor.bin" \
        "$work/$size/index-blocks.bin")
    echo "$size $count $bytes $merged $distinct $outside $missed" >> "$work/reads.txt"
    echo "bench-$size: $count reads, $((bytes / 1048576)) MiB ($((distinct / 1048576)) MiB distinct)," \
        "$merged reads when merged; $outside bytes outside the floor's, $missed bytes of its index blocks unread"
done

if [ -n "$baseline" ]; then
    echo "== listings: rawtree's against the baseline's, byte for byte"
    for size in $sizes; do
        if ! difference=$(cd "$work/$size" && cmp <("$rawtree") <("$baseline") 2>&1); then
            echo "bench/run.sh: rawtree's listing of bench-$size differs from the baseline's:" >&2
            echo "$difference" >&2
            echo "(to see it: cd $work/$size && diff <($rawtree) <($baseline) | head)" >&2
            exit 1
        fi
        echo "bench-$size: the same, $(cd "$work/$size" && "$rawtree" | wc -c) bytes"
    done
fi

echo "== warm cache: $runs rounds, the tools in turn, the first tool moving on each round"
printf 'size\tnames\ttool\tround\tnanoseconds\tmax_rss_kib\n' > "$out/runs.tsv"
# One timed run of each tool on the volume of size $1, the first tool moving on
# with the round ($2), each appended to $3; "cold" drops the page cache first.
time_round() {
    local size=$1 round=$2 file=$3 cache=$4 i tool ns kib status
    for i in "${!tools[@]}"; do
        tool=${tools[$(( (i + round) % ${#tools[@]} ))]}
        if [ "$cache" = cold ]; then sync; echo 3 > /proc/sys/vm/drop_caches; fi
        read -r ns kib status < <(run_tool "$tool" "$size")
        [ "$status" = 0 ] || { echo "bench/run.sh: $tool failed ($cache) on bench-$size with status $status" >&2; exit 1; }
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$(names_of "$size")" "$tool" "$round" "$ns" "$kib" >> "$file"
    done
}

for size in $sizes; do
    cat "${image[$size]}" > /dev/null
    for tool in "${tools[@]}"; do  # one untimed run each, which also checks that it works
        read -r _ _ status < <(run_tool "$tool" "$size")
        [ "$status" = 0 ] || { echo "bench/run.sh: $tool failed on bench-$size with status $status" >&2; exit 1; }
    done
    for round in $(seq "$runs"); do time_round "$size" "$round" "$out/runs.tsv" warm; done
    echo "bench-$size: done"
done

printf 'size\tnames\ttool\tround\tnanoseconds\tmax_rss_kib\n' > "$out/cold.tsv"
cold_note=""
if [ "$cold" = 1 ]; then
    echo "== cold cache: $cold_runs rounds, each run after sync; echo 3 > /proc/sys/vm/drop_caches"
    if sync && (echo 3 > /proc/sys/vm/drop_caches) 2> /dev/null; then
        for size in $sizes; do
            for round in $(seq "$cold_runs"); do time_round "$size" "$round" "$out/cold.tsv" cold; done
            echo "bench-$size: done"
        done
    else
        cold_note="Cold cache: not measured, as this machine does not allow writing /proc/sys/vm/drop_caches."
        echo "$cold_note"
    fi
fi

# ---- results ----------------------------------------------------------------

# Median milliseconds and median peak KiB of each size and tool in a file of
# runs, as "size names tool ms kib".
medians() {
    awk -F'\t' 'NR > 1 { key = $1 " " $3; n[key]++; t[key, n[key]] = $5; m[key, n[key]] = $6; names[$1] = $2 }
        function median(a, key, count,   i, j, v, tmp) {
            for (i = 1; i <= count; i++) v[i] = a[key, i]
            for (i = 2; i <= count; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { tmp = v[j]; v[j] = v[j - 1]; v[j - 1] = tmp }
            return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
        }
        END { for (key in n) { split(key, k, " "); printf "%s %s %s %.2f %d\n", k[1], names[k[1]], k[2], median(t, key, n[key]) / 1e6, median(m, key, n[key]) } }' \
        "$1" | sort -k2,2n -k3,3
}
medians "$out/runs.tsv" > "$work/medians.txt"
medians "$out/cold.tsv" > "$work/cold-medians.txt"

ms() { awk -v s="$1" -v t="$2" '$1 == s && $3 == t { print $4 }' "$work/medians.txt"; }
kib() { awk -v s="$1" -v t="$2" '$1 == s && $3 == t { print $5 }' "$work/medians.txt"; }
cold_ms() { awk -v s="$1" -v t="$2" '$1 == s && $3 == t { print $4 }' "$work/cold-medians.txt"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "n/a"; else printf "%.2f", a / b }'; }
fmt_ms() { awk -v v="$1" 'BEGIN { if (v == "") print "n/a"; else if (v < 10) printf "%.2f", v; else if (v < 100) printf "%.1f", v; else printf "%.0f", v }'; }
fmt_mib() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1048576 }'; }
grouped() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }
# A markdown header row and its alignment row for "names" and the given titles.
header() {
    local row="| names |" rule="|---:|"
    for column in "$@"; do row+=" $column |"; rule+="---:|"; done
    printf '%s\n%s\n' "$row" "$rule"
}
# One row for size: the values that the function $2 gives for each tool after $3.
row() {
    local size=$1 value=$2 line
    shift 2
    line="| $(grouped "$(names_of "$size")") |"
    for tool in "$@"; do line+=" $($value "$size" "$tool") |"; done
    echo "$line"
}
warm_ms() { fmt_ms "$(ms "$1" "$2")"; }
warm_mib() { fmt_mib "$(( $(kib "$1" "$2") * 1024 ))"; }
cold_cell() { fmt_ms "$(cold_ms "$1" "$2")"; }
# Column $2 of the floor's line for size $1 in floor.txt, reads.txt for $3.
field() { awk -v s="$1" -v f="$2" '$1 == s { print $f }' "$work/${3:-floor}.txt"; }
records_in_use() { field "$1" 2; }
# Peak memory in bytes per record in use, of a tool's median run.
per_record() { awk -v k="$(kib "$1" "$2")" -v r="$(records_in_use "$1")" 'BEGIN { printf "%.0f", k * 1024 / r }'; }

ratio_titles=("rawtree / floor")
[ -n "$baseline" ] && ratio_titles+=("baseline / rawtree")
for peer in "${peers[@]}"; do ratio_titles+=("$peer / rawtree"); done
rawtrees=(rawtree ${baseline:+baseline})
titles_of() { for tool in "$@"; do title "$tool"; done; }
# The wall time table of the medians that the function $1 gives.
time_table() {
    local value=$1 of=$2 size r line
    mapfile -t columns < <(titles_of "${tools[@]}")
    header "${columns[@]}" "${ratio_titles[@]}"
    for size in $sizes; do
        r=$($of "$size" rawtree)
        line=$(row "$size" "$value" "${tools[@]}")
        line+=" $(ratio "$r" "$($of "$size" floor)") |"
        [ -n "$baseline" ] && line+=" $(ratio "$($of "$size" baseline)" "$r") |"
        for peer in "${peers[@]}"; do line+=" $(ratio "$($of "$size" "$peer")" "$r") |"; done
        echo "$line"
    done
}
verdict() { awk -v v="$1" -v op="$2" -v goal="$3" 'BEGIN { ok = op == ">=" ? v >= goal : v <= goal; print ok ? "met" : "not met" }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

{
    echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), Linux $(uname -r)); output to /dev/null."
    echo
    echo "Warm page cache, median of $runs rounds, wall time in milliseconds, and ratios of wall times:"
    echo
    time_table warm_ms ms
    echo
    if [ "$(wc -l < "$out/cold.tsv")" -gt 1 ]; then
        echo "Cold page cache (each run after \`sync; echo 3 > /proc/sys/vm/drop_caches\`), median of $cold_runs rounds, milliseconds:"
        echo
        time_table cold_cell cold_ms
    elif [ -n "$cold_note" ]; then
        echo "$cold_note"
    else
        echo "Cold page cache: not measured in this run (COLD=0)."
    fi
    echo
    echo "Peak memory (max RSS) in MiB, warm (the floor's and the replay's include their lists of reads):"
    echo
    mapfile -t columns < <(titles_of "${tools[@]}")
    header "${columns[@]}"
    for size in $sizes; do row "$size" warm_mib "${tools[@]}"; done
    echo
    echo "Peak memory per \$MFT record in use, in bytes (target: at most 160):"
    echo
    columns=("records in use")
    for tool in "${rawtrees[@]}"; do columns+=("$(title "$tool")"); done
    header "${columns[@]}"
    for size in $sizes; do
        line="| $(grouped "$(names_of "$size")") | $(grouped "$(records_in_use "$size")") |"
        for tool in "${rawtrees[@]}"; do
            b=$(per_record "$size" "$tool")
            line+=" $b ($(verdict "$b" "<=" 160)) |"
        done
        echo "$line"
    done
    echo
    echo "The floor's reads (the \$MFT to its initialized size in reads of 1 MiB, then the in-use index blocks of every directory reached, in volume order, each contiguous stretch one read of at most 1 MiB), and rawtree's:"
    echo
    header "\$MFT reads" "\$MFT MiB" "index blocks" "index reads" "index MiB" "rawtree's reads" "rawtree MiB" "rawtree bytes outside the floor's" "floor index bytes rawtree skips"
    for size in $sizes; do
        echo "| $(grouped "$(names_of "$size")") | $(grouped "$(field "$size" 3)") | $(mib "$(field "$size" 4)") | $(grouped "$(field "$size" 5)") | $(grouped "$(field "$size" 6)") | $(mib "$(field "$size" 7)") | $(grouped "$(field "$size" 2 reads)") | $(mib "$(field "$size" 3 reads)") | $(grouped "$(field "$size" 6 reads)") | $(grouped "$(field "$size" 7 reads)") |"
    done
    if [ -n "$baseline" ]; then
        echo
        echo "rawtree's listing (standard output) was the baseline's, byte for byte, on every volume."
    fi
} > "$out/results.md"

# The targets, on the largest volume measured.
largest=${sizes##* }
r=$(ms "$largest" rawtree)
fastest=""
fastest_tool=""
for peer in "${peers[@]}"; do
    t=$(ms "$largest" "$peer")
    if [ -z "$fastest" ] || awk -v a="$t" -v b="$fastest" 'BEGIN { exit !(a < b) }'; then fastest=$t; fastest_tool=$peer; fi
done
speedup=$(ratio "$fastest" "$r")
to_floor=$(ratio "$r" "$(ms "$largest" floor)")
memory=$(per_record "$largest" rawtree)
{
    echo
    echo "Targets at $(grouped "$(names_of "$largest")") names, warm: the fastest peer ($(title "$fastest_tool")) takes ${speedup} times as long as rawtree (target: at least 5, $(verdict "$speedup" ">=" 5)); rawtree takes $to_floor times as long as the floor (target: at most 2, $(verdict "$to_floor" "<=" 2)); rawtree's peak memory is $memory bytes per record in use (target: at most 160, $(verdict "$memory" "<=" 160))."
    if [ "$(wc -l < "$out/cold.tsv")" -gt 1 ]; then
        echo "Cold: rawtree takes $(ratio "$(cold_ms "$largest" rawtree)" "$(cold_ms "$largest" floor)") times as long as the floor."
    fi
} >> "$out/results.md"

# Time against names, one line per tool.
for tool in "${tools[@]}"; do
    awk -v t="$tool" '$3 == t { print $2, $4 }' "$work/medians.txt" > "$work/plot-$tool.dat"
done
plot=""
style() {
    case $1 in
        rawtree) echo "lw 3 lc rgb '#1f4e9c' pt 7" ;;
        baseline) echo "lw 2 lc rgb '#8c8c8c' pt 6" ;;
        floor) echo "lw 2 dt 2 lc rgb '#2ca02c' pt 5" ;;
        replay) echo "lw 2 dt 3 lc rgb '#7fc97f' pt 4" ;;
        fls) echo "lw 2 lc rgb '#d62728' pt 9" ;;
        ntfsls) echo "lw 2 lc rgb '#ff7f0e' pt 11" ;;
        fsntfsinfo) echo "lw 2 lc rgb '#9467bd' pt 13" ;;
    esac
}
for tool in "${tools[@]}"; do
    plot+="${plot:+, }'$work/plot-$tool.dat' using 1:2 with linespoints $(style "$tool") title \"$(title "$tool")\""
done
fewest=$(for size in $sizes; do names_of "$size"; done | sort -n | head -n 1)
most=$(for size in $sizes; do names_of "$size"; done | sort -n | tail -n 1)
gnuplot <<GNUPLOT
set terminal pngcairo size 900,600 noenhanced font ",11"
set output '$out/time.png'
set title "Listing an NTFS volume, warm page cache (median of $runs, $(nproc) cores, $(date -u +%Y-%m-%d))"
set xlabel "names on the volume"
set ylabel "wall time (ms)"
set logscale xy
set xrange [$fewest / 1.6 : $most * 1.6]
set grid
set key top left
set format x "%.0s%c"
plot $plot
GNUPLOT

cat "$out/results.md"
echo
echo "Written: $out/results.md, $out/runs.tsv, $out/cold.tsv, $out/time.png"

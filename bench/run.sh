#!/usr/bin/env bash
# Times rawtree against fls -r -u -p, ntfsls -R -a and fsntfsinfo -H, and
# against the floor (rawtree's own reads replayed with no parsing and no
# output), on benchmark volumes of 10,000, 100,000 and 300,000 names.
#
#   bash bench/run.sh
#
# Settings, from the environment:
#   RUNS=7                  timed runs of each tool on each volume (the median is kept)
#   SIZES="10k 100k 300k"   volumes, by builder profile (bench-1k is there too, for a smoke run)
#   COLD=1                  also one run of each tool after dropping the page cache (0: skip)
#   OUT=bench/results       where the table (results.md), the runs (runs.tsv) and the plot go
#   RAWTREE_BENCH_VOLUMES   where volumes are kept between runs
#                           (default ${XDG_CACHE_HOME:-~/.cache}/rawtree-bench)
#   RAWTREE_BASELINE        another rawtree binary to time beside this one, e.g. the
#                           build of an earlier commit, to see what a change did
#   JOBS                    parallel build jobs (default: ninja's)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

runs=${RUNS:-7}
sizes=${SIZES:-10k 100k 300k}
cold=${COLD:-1}
out=${OUT:-$root/bench/results}
volumes=${RAWTREE_BENCH_VOLUMES:-${XDG_CACHE_HOME:-$HOME/.cache}/rawtree-bench}
build=$root/build-bench
jobs=()
[ -n "${JOBS:-}" ] && jobs=(-j "$JOBS")

bash scripts/install-deps.sh bench

echo "== build (Release)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAWTREE_TESTS=OFF -DRAWTREE_BENCH=ON > /dev/null
cmake --build "$build" "${jobs[@]}" --target rawtree bench_timed_run bench_replay_reads > /dev/null
cmake -S tests/volume_builder -B "$build/volume_builder" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build/volume_builder" "${jobs[@]}" > /dev/null
rawtree=$build/rawtree
timed_run=$build/bench/timed_run
replay=$build/bench/replay_reads
populate=$build/volume_builder/ntfs_populate
mkntfs=$(command -v mkntfs || echo /usr/sbin/mkntfs)

names_of() { case $1 in 1k) echo 1000 ;; 10k) echo 10000 ;; 100k) echo 100000 ;; 300k) echo 300000 ;; esac; }
image_mib() { case $1 in 1k) echo 64 ;; 10k) echo 128 ;; 100k) echo 512 ;; 300k) echo 1536 ;; esac; }
for size in $sizes; do
    [ -n "$(names_of "$size")" ] || { echo "bench/run.sh: unknown size $size (1k, 10k, 100k, 300k)" >&2; exit 2; }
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

work=$build/bench-work
rm -rf "$work"
mkdir -p "$work" "$out"

# Tools by name; each runs on the volume of size $1.
baseline=${RAWTREE_BASELINE:+$(realpath "$RAWTREE_BASELINE")}
tools=(rawtree ${baseline:+baseline} floor floor-merged fls ntfsls fsntfsinfo)
peers=(fls ntfsls fsntfsinfo)
title() {
    case $1 in
        baseline) echo "rawtree (baseline)" ;;
        floor-merged) echo "floor, merged reads" ;;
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
        floor) "$timed_run" "$replay" "$img" "$work/$size/reads.bin" ;;
        floor-merged) "$timed_run" "$replay" --merged "$img" "$work/$size/reads.bin" ;;
        fls) "$timed_run" fls -r -u -p "$img" ;;
        ntfsls) "$timed_run" ntfsls -R -a "$img" ;;
        fsntfsinfo) "$timed_run" fsntfsinfo -H "$img" ;;
    esac
}

echo "== rawtree's reads, recorded with strace"
for size in $sizes; do
    mkdir -p "$work/$size"
    ln -sfn "${image[$size]}" "$work/$size/\\\\.\\H:"
    (cd "$work/$size" && strace -f -qq -e trace=openat,pread64 -s 0 -o strace.log "$rawtree" > /dev/null)
    "$replay" convert "$work/$size/strace.log" "$work/$size/reads.bin"
    rm "$work/$size/strace.log"
    read -r count bytes merged < <("$replay" stats "$work/$size/reads.bin")
    echo "$size $count $bytes $merged" >> "$work/reads.txt"
    echo "bench-$size: $count reads, $((bytes / 1048576)) MiB, $merged reads when merged"
done

echo "== warm cache: $runs rounds, the tools in turn, the first tool moving on each round"
printf 'size\tnames\ttool\tround\tnanoseconds\tmax_rss_kib\n' > "$out/runs.tsv"
for size in $sizes; do
    cat "${image[$size]}" > /dev/null
    for tool in "${tools[@]}"; do  # one untimed run each, which also checks that it works
        read -r _ _ status < <(run_tool "$tool" "$size")
        [ "$status" = 0 ] || { echo "bench/run.sh: $tool failed on bench-$size with status $status" >&2; exit 1; }
    done
    for round in $(seq "$runs"); do
        for i in "${!tools[@]}"; do
            tool=${tools[$(( (i + round) % ${#tools[@]} ))]}
            read -r ns kib status < <(run_tool "$tool" "$size")
            [ "$status" = 0 ] || { echo "bench/run.sh: $tool failed on bench-$size with status $status" >&2; exit 1; }
            printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$(names_of "$size")" "$tool" "$round" "$ns" "$kib" >> "$out/runs.tsv"
        done
    done
    echo "bench-$size: done"
done

printf 'size\tnames\ttool\tnanoseconds\tmax_rss_kib\n' > "$out/cold.tsv"
cold_note=""
if [ "$cold" = 1 ]; then
    echo "== cold cache: one run of each tool after sync; echo 3 > /proc/sys/vm/drop_caches"
    if sync && (echo 3 > /proc/sys/vm/drop_caches) 2> /dev/null; then
        for size in $sizes; do
            for tool in "${tools[@]}"; do
                sync
                echo 3 > /proc/sys/vm/drop_caches
                read -r ns kib status < <(run_tool "$tool" "$size")
                [ "$status" = 0 ] || { echo "bench/run.sh: $tool failed cold on bench-$size" >&2; exit 1; }
                printf '%s\t%s\t%s\t%s\t%s\n' "$size" "$(names_of "$size")" "$tool" "$ns" "$kib" >> "$out/cold.tsv"
            done
        done
    else
        cold_note="Cold cache: not measured, as this machine does not allow writing /proc/sys/vm/drop_caches."
        echo "$cold_note"
    fi
fi

# ---- results ----------------------------------------------------------------

# Median milliseconds and median peak KiB of each size and tool, as "size tool ms kib".
awk -F'\t' 'NR > 1 { key = $1 " " $3; n[key]++; t[key, n[key]] = $5; m[key, n[key]] = $6; names[$1] = $2 }
    function median(a, key, count,   i, j, v, tmp) {
        for (i = 1; i <= count; i++) v[i] = a[key, i]
        for (i = 2; i <= count; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { tmp = v[j]; v[j] = v[j - 1]; v[j - 1] = tmp }
        return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
    }
    END { for (key in n) { split(key, k, " "); printf "%s %s %s %.2f %d\n", k[1], names[k[1]], k[2], median(t, key, n[key]) / 1e6, median(m, key, n[key]) } }' \
    "$out/runs.tsv" | sort -k2,2n -k3,3 > "$work/medians.txt"

ms() { awk -v s="$1" -v t="$2" '$1 == s && $3 == t { print $4 }' "$work/medians.txt"; }
kib() { awk -v s="$1" -v t="$2" '$1 == s && $3 == t { print $5 }' "$work/medians.txt"; }
cold_ms() { awk -F'\t' -v s="$1" -v t="$2" 'NR > 1 && $1 == s && $3 == t { printf "%.2f", $4 / 1e6 }' "$out/cold.tsv"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "n/a"; else printf "%.2f", a / b }'; }
fmt_ms() { awk -v v="$1" 'BEGIN { if (v == "") print "n/a"; else if (v < 10) printf "%.2f", v; else if (v < 100) printf "%.1f", v; else printf "%.0f", v }'; }
fmt_mib() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1024 }'; }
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
warm_mib() { fmt_mib "$(kib "$1" "$2")"; }
cold_cell() { fmt_ms "$(cold_ms "$1" "$2")"; }

ratio_titles=("rawtree / floor")
[ -n "$baseline" ] && ratio_titles+=("baseline / rawtree")
for peer in "${peers[@]}"; do ratio_titles+=("$peer / rawtree"); done
memory_tools=()
for tool in "${tools[@]}"; do [ "$tool" = floor-merged ] || memory_tools+=("$tool"); done
titles_of() { for tool in "$@"; do title "$tool"; done; }

{
    echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), Linux $(uname -r)); $runs rounds, medians; warm page cache; output to /dev/null."
    echo
    echo "Wall time in milliseconds, and ratios of wall times:"
    echo
    mapfile -t columns < <(titles_of "${tools[@]}")
    header "${columns[@]}" "${ratio_titles[@]}"
    for size in $sizes; do
        r=$(ms "$size" rawtree)
        line=$(row "$size" warm_ms "${tools[@]}")
        line+=" $(ratio "$r" "$(ms "$size" floor)") |"
        [ -n "$baseline" ] && line+=" $(ratio "$(ms "$size" baseline)" "$r") |"
        for peer in "${peers[@]}"; do line+=" $(ratio "$(ms "$size" "$peer")" "$r") |"; done
        echo "$line"
    done
    echo
    echo "Peak memory (max RSS) in MiB (the floor's includes the list of reads it replays):"
    echo
    mapfile -t columns < <(titles_of "${memory_tools[@]}")
    header "${columns[@]}"
    for size in $sizes; do row "$size" warm_mib "${memory_tools[@]}"; done
    echo
    echo "rawtree's reads, which the floor replays:"
    echo
    header reads "MiB read" "reads when merged"
    while read -r size count bytes merged; do
        echo "| $(grouped "$(names_of "$size")") | $(grouped "$count") | $(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 1048576 }') | $(grouped "$merged") |"
    done < "$work/reads.txt"
    echo
    if [ "$(wc -l < "$out/cold.tsv")" -gt 1 ]; then
        echo "Cold page cache (one run each after \`sync; echo 3 > /proc/sys/vm/drop_caches\`), milliseconds:"
        echo
        mapfile -t columns < <(titles_of "${tools[@]}")
        header "${columns[@]}"
        for size in $sizes; do row "$size" cold_cell "${tools[@]}"; done
    elif [ -n "$cold_note" ]; then
        echo "$cold_note"
    else
        echo "Cold page cache: not measured in this run (COLD=0)."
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
verdict() { awk -v v="$1" -v op="$2" -v goal="$3" 'BEGIN { ok = op == ">=" ? v >= goal : v <= goal; print ok ? "met" : "not met" }'; }
{
    echo
    echo "Targets at $(grouped "$(names_of "$largest")") names: the fastest peer ($(title "$fastest_tool")) takes ${speedup} times as long as rawtree (target: at least 5, $(verdict "$speedup" ">=" 5)); rawtree takes $to_floor times as long as the floor (target: at most 2, $(verdict "$to_floor" "<=" 2))."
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
        floor-merged) echo "lw 2 dt 3 lc rgb '#7fc97f' pt 4" ;;
        fls) echo "lw 2 lc rgb '#d62728' pt 9" ;;
        ntfsls) echo "lw 2 lc rgb '#ff7f0e' pt 11" ;;
        fsntfsinfo) echo "lw 2 lc rgb '#9467bd' pt 13" ;;
    esac
}
for tool in "${tools[@]}"; do
    plot+="${plot:+, }'$work/plot-$tool.dat' using 1:2 with linespoints $(style "$tool") title '$(title "$tool")'"
done
fewest=$(for size in $sizes; do names_of "$size"; done | sort -n | head -n 1)
most=$(for size in $sizes; do names_of "$size"; done | sort -n | tail -n 1)
gnuplot <<EOF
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
EOF

cat "$out/results.md"
echo
echo "Written: $out/results.md, $out/runs.tsv, $out/cold.tsv, $out/time.png"

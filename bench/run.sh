#!/usr/bin/env bash
# Times rawtree against fls -r -u -p, ntfsls -R -a and fsntfsinfo -H, and
# against the floor (what the listing must read, read the fastest way: the
# $MFT in order, then the index blocks the walk needs in volume order, in
# pieces of 64 KiB or of 1 MiB, whichever is faster), on benchmark volumes of
# 10,000 to 1,000,000 names. rawtree's own reads, replayed, are timed too, as a
# diagnostic. On request it also models the reads on a spinning disk.
#
#   bash bench/run.sh
#
# Settings, from the environment:
#   RUNS=7                  timed runs of each tool on each volume (the median is kept)
#   SIZES="10k 100k 300k 1m"  volumes: 1k (a smoke run), 10k, 100k, 300k, 1m for the
#                           bench-* profiles, dirs-10k, dirs-300k, dirs-1m for the dirs-* ones
#   PEERS="fls ntfsls fsntfsinfo"  the other listers timed
#   COLD=1                  also time each tool after dropping the page cache (0: skip)
#   COLD_RUNS=3             cold runs of each tool on each volume (the median is kept)
#   DISK_MODEL=0            1: model the reads of the floor, rawtree, rawtree.exe under
#                           wine and ntfsls -R -a on a spinning disk, on every volume; or
#                           the volumes to model, e.g. "300k dirs-300k" (results in disk-model.md)
#   OUT=bench/results       where the table (results.md), the runs (runs.tsv) and the plot go
#   RAWTREE_BENCH_VOLUMES   where volumes are kept between runs
#                           (default ${XDG_CACHE_HOME:-~/.cache}/rawtree-bench)
#   RAWTREE_BASELINE        another rawtree binary to time beside this one, e.g. the
#                           build of an earlier commit, to see what a change did;
#                           its listing must match rawtree's byte for byte
#   RAWTREE_BASELINE_EXE    another rawtree.exe, modelled beside this one's under wine
#   CORES=""                core counts to time on, e.g. "1 2 4 8 15" (taskset -c 0-N-1): rawtree,
#                           the baseline and the peers on each, RUNS rounds, and the stage table on
#                           each (results in cores.md and cores-stages.md); empty skips it
#   JOBS                    parallel build jobs (default: ninja's)
#   VOLUMES_ONLY=1          only build (or keep) the volumes, and time nothing (bench/ewf.sh uses this)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

runs=${RUNS:-7}
sizes=${SIZES:-10k 100k 300k 1m}
peers=(${PEERS-fls ntfsls fsntfsinfo})
cold=${COLD:-1}
cores=${CORES:-}
cold_runs=${COLD_RUNS:-3}
out=${OUT:-$root/bench/results}
volumes=${RAWTREE_BENCH_VOLUMES:-${XDG_CACHE_HOME:-$HOME/.cache}/rawtree-bench}
build=$root/build-bench
jobs=()
[ -n "${JOBS:-}" ] && jobs=(-j "$JOBS")

names_of() { case ${1#dirs-} in 1k) echo 1000 ;; 10k) echo 10000 ;; 100k) echo 100000 ;; 300k) echo 300000 ;; 1m) echo 1000000 ;; esac; }
image_mib() { case ${1#dirs-} in 1k) echo 64 ;; 10k) echo 128 ;; 100k) echo 512 ;; 300k) echo 1536 ;; 1m) echo 5120 ;; esac; }
# The builder's profile of a size, and its kind, which the tables show beside the names.
profile_of() { case $1 in dirs-*) echo "$1" ;; *) echo "bench-$1" ;; esac; }
kind_of() { case $1 in dirs-*) echo dirs ;; *) echo bench ;; esac; }
for size in $sizes; do
    case $size in 1k | 10k | 100k | 300k | 1m | dirs-10k | dirs-300k | dirs-1m) ;;
        *) echo "bench/run.sh: unknown size $size (1k, 10k, 100k, 300k, 1m, dirs-10k, dirs-300k, dirs-1m)" >&2; exit 2 ;;
    esac
done
for peer in "${peers[@]}"; do
    case $peer in fls | ntfsls | fsntfsinfo) ;; *) echo "bench/run.sh: unknown peer $peer (fls, ntfsls, fsntfsinfo)" >&2; exit 2 ;; esac
done
for count in $cores; do
    if ! [[ $count =~ ^[1-9][0-9]*$ ]] || [ "$count" -gt "$(nproc --all)" ]; then
        echo "bench/run.sh: CORES names $count; this machine has $(nproc --all)" >&2
        exit 2
    fi
done
model_sizes=""
case ${DISK_MODEL:-0} in
    0) ;;
    1) model_sizes=$sizes ;;
    *) for size in $DISK_MODEL; do
           [[ " $sizes " == *" $size "* ]] || { echo "bench/run.sh: DISK_MODEL names $size, which SIZES lacks" >&2; exit 2; }
       done
       model_sizes=$DISK_MODEL ;;
esac

bash scripts/install-deps.sh "$([ -n "$model_sizes" ] && echo disk-model || echo bench)"

echo "== build (Release)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAWTREE_TESTS=OFF -DRAWTREE_BENCH=ON > /dev/null
cmake --build "$build" "${jobs[@]}" --target rawtree bench_timed_run bench_floor_reads bench_replay_reads \
    bench_disk_model bench_stage_table > /dev/null
cmake -S tests/volume_builder -B "$build/volume_builder" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build/volume_builder" "${jobs[@]}" > /dev/null
cmake -S bench/index_blocks -B "$build/index_blocks" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build/index_blocks" "${jobs[@]}" > /dev/null
rawtree=$build/rawtree
timed_run=$build/bench/timed_run
floor_reads=$build/bench/floor_reads
replay=$build/bench/replay_reads
disk_model=$build/bench/disk_model
stage_table=$build/bench/stage_table
index_blocks=$build/index_blocks/index_blocks
populate=$build/volume_builder/ntfs_populate
mkntfs=$(command -v mkntfs || echo /usr/sbin/mkntfs)

# A volume is kept while the builder's sources, the mkntfs version and the
# volume's settings stay the same.
mkntfs_options=(-F -q -Q -T -c 4096 -s 512)
builder_key=$( (cat tests/volume_builder/*.cpp tests/volume_builder/*.h tests/volume_builder/CMakeLists.txt
                "$mkntfs" --version 2>&1 | head -n 1; echo "${mkntfs_options[*]}") | sha256sum | cut -c1-12)

echo "== volumes in $volumes"
mkdir -p "$volumes"
declare -A image
for size in $sizes; do
    base=$volumes/$(profile_of "$size")-seed1
    image[$size]=$base-$builder_key.img
    if [ -f "${image[$size]}" ] && [ -f "${image[$size]}.summary" ]; then
        echo "$(profile_of "$size"): kept ($(basename "${image[$size]}"))"
        continue
    fi
    for stale in "$base"-*.img; do [ -e "$stale" ] && rm -f "$stale" "$stale.summary"; done
    partial=${image[$size]}.partial
    rm -f "$partial"
    truncate -s "$(image_mib "$size")M" "$partial"
    if ! log=$("$mkntfs" "${mkntfs_options[@]}" "$partial" 2>&1); then echo "$log" >&2; exit 1; fi
    start=$(date +%s.%N)
    "$populate" "$partial" "$(profile_of "$size")" 1 2> "$partial.log" || { cat "$partial.log" >&2; rm -f "$partial"*; exit 1; }
    echo "$(profile_of "$size"): built in $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }') s"
    mv "$partial.log" "${image[$size]}.summary"
    mv "$partial" "${image[$size]}"
done
[ "${VOLUMES_ONLY:-0}" = 1 ] && exit 0

work=$build/bench-work
rm -rf "$work"
mkdir -p "$work" "$out"

# Tools by name; each runs on the volume of size $1.
baseline=${RAWTREE_BASELINE:+$(realpath "$RAWTREE_BASELINE")}
# The floor is timed in both piece sizes; the tables show the faster as "floor".
tools=(rawtree ${baseline:+baseline} floor64k floor1m replay "${peers[@]}")
shown=(rawtree ${baseline:+baseline} floor replay "${peers[@]}")
title() {
    case $1 in
        baseline) echo "rawtree (baseline)" ;;
        floor64k) echo "floor, 64 KiB pieces" ;;
        floor1m) echo "floor, 1 MiB pieces" ;;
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
        floor64k) "$timed_run" "$floor_reads" 64K "$img" "$work/$size/mft.bin" "$work/$size/index-blocks.bin" ;;
        floor1m) "$timed_run" "$floor_reads" 1M "$img" "$work/$size/mft.bin" "$work/$size/index-blocks.bin" ;;
        replay) "$timed_run" "$replay" "$img" "$work/$size/reads.bin" ;;
        fls) "$timed_run" fls -r -u -p "$img" ;;
        ntfsls) "$timed_run" ntfsls -R -a "$img" ;;
        fsntfsinfo) "$timed_run" fsntfsinfo -H "$img" ;;
    esac
}

echo "== the floor's reads: the boot sector, the \$MFT and the index blocks, through libntfs-3g"
for size in $sizes; do
    mkdir -p "$work/$size"
    ln -sfn "${image[$size]}" "$work/$size/\\\\.\\H:"
    "$index_blocks" "${image[$size]}" "$work/$size/mft.bin" "$work/$size/index-blocks.bin" > "$work/$size/index-blocks.txt"
    read -r mft_reads mft_bytes _ index_reads index_bytes < <("$floor_reads" --list 1M "$work/$size/mft.bin" \
        "$work/$size/index-blocks.bin" "$work/$size/floor.bin" | cut -d' ' -f2-)
    read -r mft_pieces _ _ index_pieces _ < <("$floor_reads" --list 64K "$work/$size/mft.bin" \
        "$work/$size/index-blocks.bin" /dev/null | cut -d' ' -f2-)
    in_use=$(sed -n 's/.*records_in_use=\([0-9]*\).*/\1/p' "$work/$size/index-blocks.txt")
    blocks=$(sed -n 's/.*index_blocks=\([0-9]*\).*/\1/p' "$work/$size/index-blocks.txt")
    echo "$size $in_use $mft_reads $mft_bytes $blocks $index_reads $index_bytes $mft_pieces $index_pieces" >> "$work/floor.txt"
    echo "$(profile_of "$size"): $in_use records in use; \$MFT: $mft_reads reads of 1 MiB ($mft_pieces of 64 KiB)," \
        "$((mft_bytes / 1048576)) MiB; $blocks index blocks: $index_reads reads ($index_pieces)," \
        "$((index_bytes / 1048576)) MiB"
done

echo "== rawtree's reads, recorded with strace (for the replay, and to compare with the floor's)"
# -y names each descriptor's file, which the disk model goes by, and -ttt
# stamps each call with the time it was issued, by which the model orders the
# reads of all threads. On the modelled disk nothing is cached, so every read
# that only the page cache may serve (rawtree's preadv2 with RWF_NOWAIT) fails,
# as strace makes it: the ordered reader then reads it all, as it would there.
trace() { strace -f -qq -ttt -y -e trace=openat,read,pread64,preadv2,lseek -e inject=preadv2:error=EAGAIN -s 0 -o "$@"; }
for size in $sizes; do
    (cd "$work/$size" && trace strace.log "$rawtree" > /dev/null)
    "$replay" convert "$work/$size/strace.log" "$work/$size/reads.bin"
    if [[ " $model_sizes " == *" $size "* ]]; then
        "$disk_model" convert "$work/$size/strace.log" "${image[$size]}" "$work/$size/model-rawtree.bin"
    fi
    rm "$work/$size/strace.log"
    read -r count bytes merged < <("$replay" stats "$work/$size/reads.bin")
    read -r distinct outside missed < <("$replay" cover "$work/$size/reads.bin" "$work/$size/floor.bin" \
        "$work/$size/index-blocks.bin")
    echo "$size $count $bytes $merged $distinct $outside $missed" >> "$work/reads.txt"
    echo "$(profile_of "$size"): $count reads, $((bytes / 1048576)) MiB ($((distinct / 1048576)) MiB distinct)," \
        "$merged reads when merged; $outside bytes outside the floor's, $missed bytes of its index blocks unread"
done

if [ -n "$baseline" ]; then
    echo "== listings: rawtree's against the baseline's, byte for byte"
    for size in $sizes; do
        if ! difference=$(cd "$work/$size" && cmp <("$rawtree") <("$baseline") 2>&1); then
            echo "bench/run.sh: rawtree's listing of $(profile_of "$size") differs from the baseline's:" >&2
            echo "$difference" >&2
            echo "(to see it: cd $work/$size && diff <($rawtree) <($baseline) | head)" >&2
            exit 1
        fi
        echo "$(profile_of "$size"): the same, $(cd "$work/$size" && "$rawtree" | wc -c) bytes"
    done
fi

if [ -n "$model_sizes" ]; then
    echo "== the disk model: reads traced with strace, costed on a spinning disk"
    windows_build=$root/build-bench-windows
    # The toolchain counts only when the build is first configured.
    if [ ! -f "$windows_build/CMakeCache.txt" ]; then
        cmake -S . -B "$windows_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake > /dev/null
    fi
    cmake --build "$windows_build" "${jobs[@]}" --target rawtree > /dev/null
    exe=$windows_build/rawtree.exe
    baseline_exe=${RAWTREE_BASELINE_EXE:+$(realpath "$RAWTREE_BASELINE_EXE")}
    wine=""
    # Debian keeps the launcher out of PATH, in wine's library folder.
    for candidate in /usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64 "$(command -v wine64 || true)"; do
        if [ -z "$wine" ] && [ -n "$candidate" ] && [ -x "$candidate" ]; then wine=$candidate; fi
    done
    [ -n "$wine" ] || { echo "bench/run.sh: wine64 not found" >&2; exit 1; }
    wineserver=$(dirname "$wine")/wineserver
    [ -x "$wineserver" ] || wineserver=$(command -v wineserver)
    export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all
    # A console program needs no display; wine takes its ANSI code page from the locale.
    unset DISPLAY WAYLAND_DISPLAY
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        LC_ALL=C.UTF-8 "$wine" wineboot -i > "$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; exit 1; }
        "$wineserver" -w
    fi
    # A server, and wine's own services, that outlive each run, started outside
    # the trace, so that the trace holds rawtree.exe's process alone and ends
    # with it: the services stay while a wine program runs, here a command
    # prompt that waits for input until descriptor 9 closes.
    "$wineserver" -p
    trap '"$wineserver" -k 2> /dev/null || true' EXIT
    mkfifo "$work/wine-input"
    LC_ALL=C.UTF-8 "$wine" cmd < "$work/wine-input" > /dev/null 2>&1 &
    keeper=$!
    exec 9> "$work/wine-input"
    LC_ALL=C.UTF-8 "$wine" cmd /c exit > /dev/null 2>&1
    # The reads of $2 (floor, rawtree, ...) on the volume of size $1, traced and costed, as a line of model.txt.
    model() {
        local size=$1 name=$2 log=$work/$1/model.log
        case $name in
            floor) trace "$log" "$floor_reads" 1M "${image[$size]}" "$work/$size/mft.bin" "$work/$size/index-blocks.bin" ;;
            rawtree) ;;  # traced above, with the replay's reads
            baseline) (cd "$work/$size" && trace "$log" "$baseline" > /dev/null) ;;
            exe | baseline_exe)
                ln -sfn "${image[$size]}" "$WINEPREFIX/dosdevices/h::"
                (cd "$work/$size" && LC_ALL=C.UTF-8 trace "$log" "$wine" "$([ "$name" = exe ] && echo "$exe" || echo "$baseline_exe")" > wine.out 2> wine.err) ||
                    { echo "bench/run.sh: $name failed under wine on $(profile_of "$size")" >&2; cat "$work/$size/wine.err" >&2; exit 1; }
                rm "$WINEPREFIX/dosdevices/h::"
                # Every line there, whatever the code page made of the names.
                if [ "$(wc -l < "$work/$size/wine.out")" != "$(cd "$work/$size" && "$rawtree" | wc -l)" ]; then
                    echo "bench/run.sh: $name under wine printed another number of lines on $(profile_of "$size")" >&2
                    exit 1
                fi
                rm "$work/$size/wine.out" "$work/$size/wine.err" ;;
            ntfsls) trace "$log" ntfsls -R -a "${image[$size]}" > /dev/null ;;
        esac
        [ "$name" = rawtree ] || "$disk_model" convert "$log" "${image[$size]}" "$work/$size/model-$name.bin"
        rm -f "$log"
        echo "$size $name $("$disk_model" cost "$work/$size/model-$name.bin")" >> "$work/model.txt"
    }
    modelled=(floor rawtree ${baseline:+baseline} exe ${baseline_exe:+baseline_exe} ntfsls)
    for size in $model_sizes; do
        for name in "${modelled[@]}"; do
            start=$(date +%s)
            model "$size" "$name"
            read -r seconds repositions count _ < <(awk -v s="$size" -v n="$name" '$1 == s && $2 == n { print $3, $4, $5 }' "$work/model.txt")
            echo "$(profile_of "$size"): $name: $count reads, $seconds s modelled, $repositions repositions (traced in $(($(date +%s) - start)) s)"
        done
    done
    exec 9>&-
    # The prompt ends when its input closes; one that does not is stopped.
    (sleep 10; kill "$keeper" 2> /dev/null) &
    stopper=$!
    wait "$keeper" || true
    kill "$stopper" 2> /dev/null || true
    "$wineserver" -k 2> /dev/null || true
    trap - EXIT
fi

echo "== the stages: each stage's wall and CPU time, warm, the walk run in the harness's own process"
{
    echo "Each stage of rawtree's run, warm, median of $runs runs in one process (\`bench/stage_table\`), milliseconds; $(nproc) cores. A pass's reads and parsing overlap, so its elapsed time is less than their sum; CPU time is summed over the threads that did the stage's work."
    for size in $sizes; do
        cat "${image[$size]}" > /dev/null
        echo
        echo "$(profile_of "$size"):"
        echo
        "$stage_table" "${image[$size]}" "$runs"
        echo
        echo "$(profile_of "$size"), the tree listed entry by entry (\`RunSettings::entryByEntry\`: the listing's fallback when no plan stands for the tree, not the shipped default):"
        echo
        "$stage_table" "${image[$size]}" "$runs" 0 entry-by-entry
    done
} > "$out/stages.md"
echo "the stage table: $out/stages.md"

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
        [ "$status" = 0 ] || { echo "bench/run.sh: $tool failed ($cache) on $(profile_of "$size") with status $status" >&2; exit 1; }
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$(names_of "$size")" "$tool" "$round" "$ns" "$kib" >> "$file"
    done
}

for size in $sizes; do
    cat "${image[$size]}" > /dev/null
    for tool in "${tools[@]}"; do  # one untimed run each, which also checks that it works
        read -r _ _ status < <(run_tool "$tool" "$size")
        [ "$status" = 0 ] || { echo "bench/run.sh: $tool failed on $(profile_of "$size") with status $status" >&2; exit 1; }
    done
    for round in $(seq "$runs"); do time_round "$size" "$round" "$out/runs.tsv" warm; done
    echo "$(profile_of "$size"): done"
done

if [ -n "$cores" ]; then
    echo "== cores: $runs rounds on each of $cores cores (taskset), the tools in turn"
    # rawtree, the baseline and the peers (not the floor: one thread); CPU
    # time summed over each run's threads, from wait4.
    core_tools=(rawtree ${baseline:+baseline} "${peers[@]}")
    printf 'size\tcores\ttool\tround\tnanoseconds\tmax_rss_kib\tcpu_nanoseconds\n' > "$out/cores.tsv"
    for size in $sizes; do
        cat "${image[$size]}" > /dev/null
        for round in $(seq "$runs"); do
            for count in $cores; do
                for i in "${!core_tools[@]}"; do
                    tool=${core_tools[$(( (i + round) % ${#core_tools[@]} ))]}
                    case $tool in
                        rawtree | baseline) command=("$([ "$tool" = rawtree ] && echo "$rawtree" || echo "$baseline")") ;;
                        fls) command=(fls -r -u -p "${image[$size]}") ;;
                        ntfsls) command=(ntfsls -R -a "${image[$size]}") ;;
                        fsntfsinfo) command=(fsntfsinfo -H "${image[$size]}") ;;
                    esac
                    read -r ns kib status cpu < <(taskset -c "0-$((count - 1))" "$timed_run" -C "$work/$size" --cpu "${command[@]}")
                    [ "$status" = 0 ] || { echo "bench/run.sh: $tool failed on $count cores on $(profile_of "$size")" >&2; exit 1; }
                    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$count" "$tool" "$round" "$ns" "$kib" "$cpu" >> "$out/cores.tsv"
                done
            done
        done
        echo "$(profile_of "$size"): done"
    done
    {
        echo "Each stage of rawtree's run on each core count (\`taskset -c 0-N-1 bench/stage_table IMAGE $runs\`), warm, medians, milliseconds. Busy: CPU over wall, the processors a stage kept busy. Waiting: the threads' time idle, at the lock and at the joins, summed."
        for size in $sizes; do
            cat "${image[$size]}" > /dev/null
            for count in $cores; do
                echo
                echo "$(profile_of "$size"), $count core$([ "$count" = 1 ] || echo s):"
                echo
                taskset -c "0-$((count - 1))" "$stage_table" "${image[$size]}" "$runs"
            done
        done
    } > "$out/cores-stages.md"
fi

printf 'size\tnames\ttool\tround\tnanoseconds\tmax_rss_kib\n' > "$out/cold.tsv"
cold_note=""
if [ "$cold" = 1 ]; then
    echo "== cold cache: $cold_runs rounds, each run after sync; echo 3 > /proc/sys/vm/drop_caches"
    if sync && (echo 3 > /proc/sys/vm/drop_caches) 2> /dev/null; then
        for size in $sizes; do
            for round in $(seq "$cold_runs"); do time_round "$size" "$round" "$out/cold.tsv" cold; done
            echo "$(profile_of "$size"): done"
        done
    else
        cold_note="Cold cache: not measured, as this machine does not allow writing /proc/sys/vm/drop_caches."
        echo "$cold_note"
    fi
fi


# ---- results ----------------------------------------------------------------

# Median milliseconds and median peak KiB of each size and tool in a file of
# runs, as "size names tool ms kib", and the faster of the floor's two piece
# sizes as the tool "floor".
medians() {
    awk -F'\t' 'NR > 1 { key = $1 " " $3; n[key]++; t[key, n[key]] = $5; m[key, n[key]] = $6; names[$1] = $2 }
        function median(a, key, count,   i, j, v, tmp) {
            for (i = 1; i <= count; i++) v[i] = a[key, i]
            for (i = 2; i <= count; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { tmp = v[j]; v[j] = v[j - 1]; v[j - 1] = tmp }
            return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
        }
        END { for (key in n) { split(key, k, " "); printf "%s %s %s %.2f %d\n", k[1], names[k[1]], k[2], median(t, key, n[key]) / 1e6, median(m, key, n[key]) } }' \
        "$1" |
    awk '{ print } $3 == "floor64k" || $3 == "floor1m" { if (!($1 in best) || $4 < best[$1]) { best[$1] = $4; kib[$1] = $5; names[$1] = $2 } }
        END { for (s in best) printf "%s %s floor %.2f %d\n", s, names[s], best[s], kib[s] }' |
    sort -k2,2n -k1,1 -k3,3
}
medians "$out/runs.tsv" > "$work/medians.txt"
medians "$out/cold.tsv" > "$work/cold-medians.txt"
# The sizes by names, the bench-* volume before the dirs-* one.
ordered=$(for size in $sizes; do echo "$(names_of "$size") $size"; done | sort -k1,1n -k2,2 | cut -d' ' -f2)

ms() { awk -v s="$1" -v t="$2" '$1 == s && $3 == t { print $4 }' "$work/medians.txt"; }
kib() { awk -v s="$1" -v t="$2" '$1 == s && $3 == t { print $5 }' "$work/medians.txt"; }
cold_ms() { awk -v s="$1" -v t="$2" '$1 == s && $3 == t { print $4 }' "$work/cold-medians.txt"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "n/a"; else printf "%.2f", a / b }'; }
fmt_ms() { awk -v v="$1" 'BEGIN { if (v == "") print "n/a"; else if (v < 10) printf "%.2f", v; else if (v < 100) printf "%.1f", v; else printf "%.0f", v }'; }
fmt_mib() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1048576 }'; }
grouped() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }
# A markdown header row and its alignment row for "names", "volume" and the given titles.
header() {
    local row="| names | volume |" rule="|---:|---|"
    for column in "$@"; do row+=" $column |"; rule+="---:|"; done
    printf '%s\n%s\n' "$row" "$rule"
}
# The start of a row for size $1: its names and the kind of its volume.
row_start() { echo "| $(grouped "$(names_of "$1")") | $(kind_of "$1") |"; }
# One row for size: the values that the function $2 gives for each tool after $3.
row() {
    local size=$1 value=$2 line
    shift 2
    line=$(row_start "$size")
    for tool in "$@"; do line+=" $($value "$size" "$tool") |"; done
    echo "$line"
}
warm_ms() { fmt_ms "$(ms "$1" "$2")"; }
warm_mib() { fmt_mib "$(( $(kib "$1" "$2") * 1024 ))"; }
cold_cell() { fmt_ms "$(cold_ms "$1" "$2")"; }
# Column $2 of the line for size $1 in floor.txt, or in $3.txt.
field() { awk -v s="$1" -v f="$2" '$1 == s { print $f }' "$work/${3:-floor}.txt"; }
records_in_use() { field "$1" 2; }
# Peak memory in bytes per record in use, of a tool's median run.
per_record() { awk -v k="$(kib "$1" "$2")" -v r="$(records_in_use "$1")" 'BEGIN { printf "%.0f", k * 1024 / r }'; }
verdict() { awk -v v="$1" -v op="$2" -v goal="$3" 'BEGIN { if (v == "n/a") print "n/a"; else { ok = op == ">=" ? v >= goal : v <= goal; print ok ? "met" : "not met" } }'; }
# A ratio and whether it meets its target: "2.41 (met)".
judged() { local r; r=$(ratio "$1" "$2"); echo "$r ($(verdict "$r" "$3" "$4"))"; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
cold_measured() { [ "$(wc -l < "$out/cold.tsv")" -gt 1 ]; }
has_peer() { [[ " ${peers[*]} " == *" $1 "* ]]; }

ratio_titles=("rawtree / floor")
[ -n "$baseline" ] && ratio_titles+=("baseline / rawtree")
for peer in "${peers[@]}"; do ratio_titles+=("$peer / rawtree"); done
rawtrees=(rawtree ${baseline:+baseline})
titles_of() { for tool in "$@"; do title "$tool"; done; }
# The wall time table of the medians that the function $1 gives.
time_table() {
    local value=$1 of=$2 size r line
    mapfile -t columns < <(titles_of "${shown[@]}")
    header "${columns[@]}" "${ratio_titles[@]}"
    for size in $ordered; do
        r=$($of "$size" rawtree)
        line=$(row "$size" "$value" "${shown[@]}")
        line+=" $(ratio "$r" "$($of "$size" floor)") |"
        [ -n "$baseline" ] && line+=" $(ratio "$($of "$size" baseline)" "$r") |"
        for peer in "${peers[@]}"; do line+=" $(ratio "$($of "$size" "$peer")" "$r") |"; done
        echo "$line"
    done
}
# Modelled seconds ($3) or repositions ($4) of $2's reads on size $1.
modelled() { awk -v s="$1" -v n="$2" -v f="$3" '$1 == s && $2 == n { print $f }' "$work/model.txt" 2> /dev/null; }
model_title() {
    case $1 in
        floor) echo "the floor: the \$MFT in order, then the listing's index blocks in volume order" ;;
        rawtree) echo "rawtree (Linux)" ;;
        baseline) echo "rawtree (baseline, Linux)" ;;
        exe) echo "rawtree.exe under wine" ;;
        baseline_exe) echo "rawtree.exe (baseline) under wine" ;;
        ntfsls) echo "ntfsls -R -a" ;;
    esac
}

{
    echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), Linux $(uname -r)); output to /dev/null. Volumes: bench, the bench-* profiles (a used Windows system volume); dirs, the dirs-* ones (a third of the names folders)."
    echo
    echo "Warm page cache, median of $runs rounds, wall time in milliseconds, and ratios of wall times (the floor: the faster of its two piece sizes, below):"
    echo
    time_table warm_ms ms
    echo
    if cold_measured; then
        echo "Cold page cache (each run after \`sync; echo 3 > /proc/sys/vm/drop_caches\`), median of $cold_runs rounds, milliseconds:"
        echo
        time_table cold_cell cold_ms
    elif [ -n "$cold_note" ]; then
        echo "$cold_note"
    else
        echo "Cold page cache: not measured in this run (COLD=0)."
    fi
    echo
    echo "The floor in its two piece sizes, milliseconds:"
    echo
    header "warm, 64 KiB" "warm, 1 MiB" "cold, 64 KiB" "cold, 1 MiB"
    for size in $ordered; do
        echo "$(row_start "$size") $(warm_ms "$size" floor64k) | $(warm_ms "$size" floor1m) | $(cold_cell "$size" floor64k) | $(cold_cell "$size" floor1m) |"
    done
    echo
    echo "Peak memory (max RSS) in MiB, warm (the replay's includes its list of reads):"
    echo
    mapfile -t columns < <(titles_of "${shown[@]}")
    header "${columns[@]}"
    for size in $ordered; do row "$size" warm_mib "${shown[@]}"; done
    echo
    echo "Peak memory per \$MFT record in use, in bytes (target: at most 100):"
    echo
    columns=("records in use")
    for tool in "${rawtrees[@]}"; do columns+=("$(title "$tool")"); done
    header "${columns[@]}"
    for size in $ordered; do
        line="$(row_start "$size") $(grouped "$(records_in_use "$size")") |"
        for tool in "${rawtrees[@]}"; do
            b=$(per_record "$size" "$tool")
            line+=" $b ($(verdict "$b" "<=" 100)) |"
        done
        echo "$line"
    done
    echo
    echo "The floor's reads (the boot sector and the \$MFT to its initialized size, then the in-use index blocks of every directory reached, in volume order, touching blocks joined; in reads of 1 MiB, or of 64 KiB in brackets), and rawtree's:"
    echo
    header "\$MFT MiB" "\$MFT reads" "index blocks" "index MiB" "index reads" "rawtree's reads" "rawtree MiB" "rawtree bytes outside the floor's" "floor index bytes rawtree skips"
    for size in $ordered; do
        echo "$(row_start "$size") $(mib "$(field "$size" 4)") | $(grouped "$(field "$size" 3)") ($(grouped "$(field "$size" 8)")) | $(grouped "$(field "$size" 5)") | $(mib "$(field "$size" 7)") | $(grouped "$(field "$size" 6)") ($(grouped "$(field "$size" 9)")) | $(grouped "$(field "$size" 2 reads)") | $(mib "$(field "$size" 3 reads)") | $(grouped "$(field "$size" 6 reads)") | $(grouped "$(field "$size" 7 reads)") |"
    done
    if [ -n "$baseline" ]; then
        echo
        echo "rawtree's listing (standard output) was the baseline's, byte for byte, on every volume."
    fi
    echo
    echo "The targets:"
    echo
    columns=("warm: ntfsls / rawtree (at least 5)" "warm: rawtree / floor (at most 3)" "cold: ntfsls / rawtree (at least 5)"
             "cold: rawtree / floor (at most 1.3)" "bytes per record in use (at most 100)")
    [ -n "$model_sizes" ] && columns+=("modelled disk: rawtree / floor (at most 1.3)" "modelled disk: rawtree.exe / floor (at most 1.3)")
    header "${columns[@]}"
    for size in $ordered; do
        line=$(row_start "$size")
        if has_peer ntfsls; then line+=" $(judged "$(ms "$size" ntfsls)" "$(ms "$size" rawtree)" ">=" 5) |"; else line+=" n/a |"; fi
        line+=" $(judged "$(ms "$size" rawtree)" "$(ms "$size" floor)" "<=" 3) |"
        if has_peer ntfsls && cold_measured; then line+=" $(judged "$(cold_ms "$size" ntfsls)" "$(cold_ms "$size" rawtree)" ">=" 5) |"; else line+=" n/a |"; fi
        if cold_measured; then line+=" $(judged "$(cold_ms "$size" rawtree)" "$(cold_ms "$size" floor)" "<=" 1.3) |"; else line+=" n/a |"; fi
        b=$(per_record "$size" rawtree)
        line+=" $b ($(verdict "$b" "<=" 100)) |"
        if [ -n "$model_sizes" ]; then
            for name in rawtree exe; do
                line+=" $(judged "$(modelled "$size" "$name" 3)" "$(modelled "$size" floor 3)" "<=" 1.3) |"
            done
        fi
        echo "$line"
    done
} > "$out/results.md"

if [ -n "$cores" ]; then
    # Medians of each size, core count and tool: "size cores tool ms cpu_ms kib".
    awk -F'\t' 'NR > 1 { key = $1 " " $2 " " $3; n[key]++; t[key, n[key]] = $5; c[key, n[key]] = $7; m[key, n[key]] = $6 }
        function median(a, key, count,   i, j, v, tmp) {
            for (i = 1; i <= count; i++) v[i] = a[key, i]
            for (i = 2; i <= count; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { tmp = v[j]; v[j] = v[j - 1]; v[j - 1] = tmp }
            return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
        }
        END { for (key in n) printf "%s %.2f %.2f %d\n", key, median(t, key, n[key]) / 1e6, median(c, key, n[key]) / 1e6, median(m, key, n[key]) }' \
        "$out/cores.tsv" > "$work/cores-medians.txt"
    core_value() { awk -v s="$1" -v c="$2" -v t="$3" -v f="$4" '$1 == s && $2 == c && $3 == t { print $f }' "$work/cores-medians.txt"; }
    fewest_cores=$(for count in $cores; do echo "$count"; done | sort -n | head -n 1)
    {
        echo "Warm, on each core count (\`taskset -c 0-N-1\`), median of $runs rounds, the tools in turn; $(nproc --all) cores on this machine. Wall and CPU (user and system, summed over the threads) in milliseconds; busy: CPU over wall; against $fewest_cores core(s): wall and CPU over the fewest cores' (targets on all cores: wall at most 0.35, CPU at most 1.3); step: wall over the next fewer cores' (target: at most 1.05)."
        for size in $ordered; do
            echo
            echo "$(profile_of "$size") ($(grouped "$(names_of "$size")") names):"
            echo
            line="| cores | rawtree wall | CPU | busy | wall / fewest | CPU / fewest | step |"
            rule="|---:|---:|---:|---:|---:|---:|---:|"
            if [ -n "$baseline" ]; then line+=" baseline wall | CPU | busy | wall / fewest | step |"; rule+="---:|---:|---:|---:|---:|"; fi
            for peer in "${peers[@]}"; do line+=" $peer wall | $peer / rawtree |"; rule+="---:|---:|"; done
            echo "$line"
            echo "$rule"
            previous=""
            previous_base=""
            for count in $(for c in $cores; do echo "$c"; done | sort -n); do
                wall=$(core_value "$size" "$count" rawtree 4)
                cpu=$(core_value "$size" "$count" rawtree 5)
                line="| $count | $(fmt_ms "$wall") | $(fmt_ms "$cpu") | $(ratio "$cpu" "$wall") | $(ratio "$wall" "$(core_value "$size" "$fewest_cores" rawtree 4)") | $(ratio "$cpu" "$(core_value "$size" "$fewest_cores" rawtree 5)") | $([ -n "$previous" ] && ratio "$wall" "$previous" || echo) |"
                previous=$wall
                if [ -n "$baseline" ]; then
                    base=$(core_value "$size" "$count" baseline 4)
                    base_cpu=$(core_value "$size" "$count" baseline 5)
                    line+=" $(fmt_ms "$base") | $(fmt_ms "$base_cpu") | $(ratio "$base_cpu" "$base") | $(ratio "$base" "$(core_value "$size" "$fewest_cores" baseline 4)") | $([ -n "$previous_base" ] && ratio "$base" "$previous_base" || echo) |"
                    previous_base=$base
                fi
                for peer in "${peers[@]}"; do
                    peer_wall=$(core_value "$size" "$count" "$peer" 4)
                    line+=" $(fmt_ms "$peer_wall") | $(ratio "$peer_wall" "$wall") |"
                done
                echo "$line"
            done
        done
    } > "$out/cores.md"
fi

if [ -n "$model_sizes" ]; then
    {
        echo "Reads on a spinning disk, modelled (\`bench/disk_model\`): each read costs its bytes at 150 MB/s; a gap before a read costs the cheaper of reading through it and a reposition, going back always a reposition; a reposition is 4.2 ms of rotation plus a seek of 0.5 ms + 8 ms x sqrt(distance / 1 TB). Nothing is cached, and read hints count for nothing. The reads of every thread are traced with \`strace -f -ttt -y\` ($(date -u +%Y-%m-%d)) and taken in the order they were issued (a call split across threads' lines joined again, at its first line's time): \`pread64\` for rawtree (its \`preadv2\` reads from the page cache alone made to fail, as nothing is cached), the floor, ntfsls and rawtree.exe under wine (whose synchronous handle, before 0.6.0, moved the file pointer with \`lseek\` after each)."
        for size in $ordered; do
            [[ " $model_sizes " == *" $size "* ]] || continue
            echo
            echo "$(profile_of "$size") ($(grouped "$(names_of "$size")") names, $(grouped "$(records_in_use "$size")") records in use):"
            echo
            echo "| read pattern | modelled time | repositions | reads | MiB read | MiB of gaps read through | / floor |"
            echo "|---|---:|---:|---:|---:|---:|---:|"
            for name in "${modelled[@]}"; do
                read -r seconds repositions count bytes through < <(awk -v s="$size" -v n="$name" '$1 == s && $2 == n { print $3, $4, $5, $6, $7 }' "$work/model.txt")
                echo "| $(model_title "$name") | $(fmt_ms "$seconds") s | $(grouped "$repositions") | $(grouped "$count") | $(mib "$bytes") | $(mib "$through") | $(ratio "$seconds" "$(modelled "$size" floor 3)") |"
            done
        done
    } > "$out/disk-model.md"
fi

# Time against names, one line per tool through the bench-* volumes, points for the dirs-* ones.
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
for tool in "${shown[@]}"; do
    for kind in bench dirs; do
        awk -v t="$tool" -v k="$kind" '$3 == t && ($1 ~ /^dirs-/) == (k == "dirs") { print $2, $4 }' "$work/medians.txt" > "$work/plot-$tool-$kind.dat"
    done
    if [ -s "$work/plot-$tool-bench.dat" ]; then
        plot+="${plot:+, }'$work/plot-$tool-bench.dat' using 1:2 with linespoints $(style "$tool") title \"$(title "$tool")\""
    fi
    if [ -s "$work/plot-$tool-dirs.dat" ]; then
        plot+="${plot:+, }'$work/plot-$tool-dirs.dat' using 1:2 with points $(style "$tool") ps 2"
        plot+=" $([ -s "$work/plot-$tool-bench.dat" ] && echo notitle || echo "title \"$(title "$tool") (dirs)\"")"
    fi
done
fewest=$(for size in $sizes; do names_of "$size"; done | sort -n | head -n 1)
most=$(for size in $sizes; do names_of "$size"; done | sort -n | tail -n 1)
gnuplot <<GNUPLOT
set terminal pngcairo size 900,600 noenhanced font ",11"
set output '$out/time.png'
set title "Listing an NTFS volume, warm page cache (median of $runs, $(nproc) cores, $(date -u +%Y-%m-%d)); large points: dirs-* volumes"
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
cat "$out/stages.md"
written="$out/results.md, $out/stages.md, $out/runs.tsv, $out/cold.tsv, $out/time.png"
if [ -n "$cores" ]; then
    echo
    cat "$out/cores.md"
    written+=", $out/cores.md, $out/cores.tsv, $out/cores-stages.md"
fi
if [ -n "$model_sizes" ]; then
    echo
    cat "$out/disk-model.md"
    written+=", $out/disk-model.md"
fi
echo
echo "Written: $written"

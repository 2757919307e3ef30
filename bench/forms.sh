#!/usr/bin/env bash
# Times rawtree on a benchmark volume as a whole disk (an MBR, the volume at
# 1 MiB) in every image form its tools write, against the same disk raw,
# warm. Each form's listing is checked against the raw disk's first.
#
#   bash bench/forms.sh
#
# Settings, from the environment:
#   SIZE=300k               the volume, by builder profile (1k, 10k, 100k, 300k, 1m)
#   FORMS="..."             the forms, by the names below (default: all)
#   RUNS=9                  warm rounds (the median and the fastest are kept)
#   OUT=bench/results       where forms.md and the runs (forms-runs.tsv) go
#   RAWTREE_BENCH_VOLUMES   where volumes and their images are kept between runs
#                           (default ${XDG_CACHE_HOME:-~/.cache}/rawtree-bench)
#   JOBS                    parallel build jobs (default: ninja's)
#   RAWTREE_BASELINE        another build's rawtree, timed on every form beside
#                           this one's (its listings are checked too)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PATH=$PATH:/usr/sbin:/sbin
size=${SIZE:-300k}
all_forms="split vmdk vmdk-stream vhd vhd-fixed vhdx qcow2 qcow2-compressed aff e01 e01-fast e01-best"
forms=${FORMS:-$all_forms}
runs=${RUNS:-9}
out=${OUT:-$root/bench/results}
source "$(dirname "$0")/one_volume.sh"
volume=$image
cmake --build "$build" "${jobs[@]}" --target rawtree bench_timed_run > /dev/null
rawtree=$build/rawtree
timed_run=$build/bench/timed_run

# What each form is, whether it is compressed, and the file to list.
describe() {
    case $1 in
        raw) echo "raw disk|no|disk.raw" ;;
        split) echo "split raw, pieces of 256 MiB (split -d)|no|split/disk.001" ;;
        vmdk) echo "VMDK, monolithic sparse|no|disk.vmdk" ;;
        vmdk-stream) echo "VMDK, stream-optimised|yes|disk-stream.vmdk" ;;
        vhd) echo "VHD, dynamic|no|disk.vhd" ;;
        vhd-fixed) echo "VHD, fixed|no|disk-fixed.vhd" ;;
        vhdx) echo "VHDX|no|disk.vhdx" ;;
        qcow2) echo "qcow2|no|disk.qcow2" ;;
        qcow2-compressed) echo "qcow2, compressed (-c)|yes|disk-compressed.qcow2" ;;
        aff) echo "AFF (affconvert, zlib pages)|yes|disk.aff" ;;
        e01) echo "E01, uncompressed (ewfacquire -c none)|no|e01-none/disk.E01" ;;
        e01-fast) echo "E01, deflate fast (-c deflate:fast)|yes|e01-fast/disk.E01" ;;
        e01-best) echo "E01, deflate best (-c deflate:best)|yes|e01-best/disk.E01" ;;
    esac
}
field() { describe "$1" | cut -d'|' -f"$2"; }
# The files of a form: a split set's or an E01 set's every piece.
pieces() {
    local file=$folder/$(field "$1" 3)
    case $file in
        *.001 | *.E01) ls "${file%01}"?? ;;
        *) echo "$file" ;;
    esac
}

folder=$volumes/forms/$(basename "$volume" .img)
mkdir -p "$folder"
disk=$folder/disk.raw
if [ ! -f "$folder/disk.made" ]; then
    echo "== the disk: an MBR, the volume at 1 MiB"
    rm -f "$disk"
    sectors=$(( $(stat -c %s "$volume") / 512 ))
    truncate -s $(( $(stat -c %s "$volume") + 2 * 1048576 )) "$disk"
    printf 'label: dos\nstart=2048, size=%d, type=7\n' "$sectors" | sfdisk -q "$disk"
    dd if="$volume" of="$disk" bs=4M oflag=seek_bytes seek=1048576 conv=notrunc,sparse status=none
    touch "$folder/disk.made"
fi

make_form() {
    case $1 in
        split) mkdir -p "$folder/split" && split -b 256M -d -a 3 --numeric-suffixes=1 "$disk" "$folder/split/disk." ;;
        vmdk) qemu-img convert -q -O vmdk "$disk" "$folder/disk.vmdk" ;;
        vmdk-stream) qemu-img convert -q -O vmdk -o subformat=streamOptimized "$disk" "$folder/disk-stream.vmdk" ;;
        vhd) qemu-img convert -q -O vpc -o force_size=on "$disk" "$folder/disk.vhd" ;;
        vhd-fixed) qemu-img convert -q -O vpc -o subformat=fixed,force_size=on "$disk" "$folder/disk-fixed.vhd" ;;
        vhdx) qemu-img convert -q -O vhdx "$disk" "$folder/disk.vhdx" ;;
        qcow2) qemu-img convert -q -O qcow2 "$disk" "$folder/disk.qcow2" ;;
        qcow2-compressed) qemu-img convert -q -c -O qcow2 "$disk" "$folder/disk-compressed.qcow2" ;;
        aff) affconvert -q -o "$folder/disk.aff" "$disk" > /dev/null ;;
        e01 | e01-fast | e01-best)
            local level=${1#e01-}
            [ "$level" = e01 ] && level=none
            rm -rf "$folder/e01-$level" && mkdir -p "$folder/e01-$level"
            ewfacquire -u -q -f encase6 -c "$level" -t "$folder/e01-$level/disk" "$disk" > "$folder/e01-$level/acquire.log" 2>&1 ;;
    esac
}

echo "== the forms of $(basename "$disk")"
declare -A made
for f in $forms; do
    if [ -f "$folder/$f.made" ]; then
        made[$f]=$(cat "$folder/$f.made")
        echo "$f: kept"
        continue
    fi
    start=$(date +%s.%N)
    make_form "$f"
    made[$f]=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
    echo "${made[$f]}" > "$folder/$f.made"
    echo "$f: made in ${made[$f]} s"
done

work=$build/forms-work
rm -rf "$work"
mkdir -p "$out"
for f in raw $forms; do
    mkdir -p "$work/$f"
    ln -s "$folder/$(field "$f" 3)" "$work/$f/\\\\.\\H:"
done

echo "== listings: every form's against the raw disk's, byte for byte"
(cd "$work/raw" && "$rawtree" > "$work/raw.txt" 2> "$work/raw.err")
for f in $forms; do
    (cd "$work/$f" && "$rawtree" > "$work/$f.txt" 2> "$work/$f.err")
    cmp "$work/raw.txt" "$work/$f.txt" || { echo "bench/forms.sh: $f lists differently" >&2; exit 1; }
    if grep -q "failed\|missing" "$work/$f.err"; then cat "$work/$f.err" >&2; exit 1; fi
    echo "$f: the same, $(wc -c < "$work/$f.txt") bytes; $(head -n 1 "$work/$f.err")"
done
baseline=${RAWTREE_BASELINE:-}
if [ -n "$baseline" ]; then
    for f in raw $forms; do
        (cd "$work/$f" && "$baseline" > "$work/base-$f.txt" 2> /dev/null)
        cmp "$work/raw.txt" "$work/base-$f.txt" || { echo "bench/forms.sh: the baseline lists $f differently" >&2; exit 1; }
    done
    echo "baseline $baseline: the same on every form"
fi

# A tool is a form's folder, or base/ and the folder for the baseline build.
tools=(raw $forms)
[ -n "$baseline" ] && for f in raw $forms; do tools+=("base/$f"); done
run_tool() {
    if [ "${1#base/}" != "$1" ]; then "$timed_run" -C "$work/${1#base/}" "$baseline"; else "$timed_run" -C "$work/$1" "$rawtree"; fi
}
# One timed run of each tool, the first moving on with the round ($1).
time_round() {
    local round=$1 i tool ns kib status
    for i in "${!tools[@]}"; do
        tool=${tools[$(( (i + round) % ${#tools[@]} ))]}
        read -r ns kib status < <(run_tool "$tool")
        [ "$status" = 0 ] || { echo "bench/forms.sh: $tool failed with status $status" >&2; exit 1; }
        printf 'warm\t%s\t%s\t%s\t%s\n' "$tool" "$round" "$ns" "$kib" >> "$runs_file"
    done
}

runs_file=$out/forms-runs.tsv
printf 'cache\ttool\tround\tnanoseconds\tmax_rss_kib\n' > "$runs_file"
echo "== warm cache: $runs rounds"
for f in raw $forms; do
    cat $(pieces "$f") > /dev/null
    (cd "$work/$f" && "$rawtree" > /dev/null 2>&1)
done
for round in $(seq "$runs"); do time_round "$round"; echo "round $round: done"; done

# "tool ms kib min_ms": the medians of each form, and its fastest round.
awk -F'\t' 'NR > 1 { key = $2; n[key]++; t[key, n[key]] = $4; m[key, n[key]] = $5; at[key, $3] = $4; rounds[$3] = 1 }
    function median(a, key, count,   i, j, v, tmp) {
        for (i = 1; i <= count; i++) v[i] = a[key, i]
        for (i = 2; i <= count; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { tmp = v[j]; v[j] = v[j - 1]; v[j - 1] = tmp }
        return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
    }
    function least(a, key, count,   i, v) {
        v = a[key, 1]
        for (i = 2; i <= count; i++) if (a[key, i] < v) v = a[key, i]
        return v
    }
    END {
        for (key in n) {
            # Each round against the raw disk of the same build in that round: the median of those pairs.
            raw = key ~ /^base\// ? "base/raw" : "raw"
            count = 0
            for (r in rounds) if ((key, r) in at && (raw, r) in at) pair[key, ++count] = at[key, r] / at[raw, r]
            printf "%s %.2f %d %.2f %.2f\n", key, median(t, key, n[key]) / 1e6, median(m, key, n[key]), least(t, key, n[key]) / 1e6, median(pair, key, count)
        }
    }' \
    "$runs_file" > "$work/medians.txt"
ms() { awk -v t="$1" '$1 == t { print $2 }' "$work/medians.txt"; }
least() { awk -v t="$1" '$1 == t { print $4 }' "$work/medians.txt"; }
pairs() { awk -v t="$1" '$1 == t { print $5 }' "$work/medians.txt"; }
mib() { awk -v t="$1" '$1 == t { printf "%.1f", $3 / 1024 }' "$work/medians.txt"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
bytes() { du -cb --apparent-size $(pieces "$1") | tail -n 1 | cut -f1; }
grouped() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }

raw=$(ms raw)
{
    echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), Linux $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg) at the end); output to /dev/null."
    echo "Volume: bench-$size ($(basename "$volume")), as a disk of $(grouped "$(stat -c %s "$disk")") bytes: an MBR, the volume at 1 MiB. Images by $(qemu-img --version | head -n 1), affconvert (afflib $(pkg-config --modversion afflib 2>/dev/null || echo '?')), ewfacquire (-f encase6) and split."
    echo
    echo "Warm page cache, $runs rounds, each form once a round in turn; milliseconds, the median and the fastest round. On a machine shared with other work a round's times move with its load: each form's time is divided by the raw disk's in the same round, and the median of those pairs is the form's ratio (/ raw). Uncompressed forms are to take at most 1.15 times the raw disk's time, compressed E01 1.5 times, compressed qcow2 and stream-optimised VMDK 2 times, AFF 4 times:"
    echo
    if [ -n "$baseline" ]; then
        echo "Beside it, the baseline build ($baseline), timed in the same rounds; its ratios are to its own time on the raw disk."
        echo
    fi
    head="| form | compressed | file bytes | made in | median ms | fastest ms | / raw | within | peak MiB |"
    rule="|---|---|---:|---:|---:|---:|---:|---|---:|"
    [ -n "$baseline" ] && head="$head baseline median ms | baseline fastest ms | baseline / raw | baseline peak MiB |" && rule="$rule---:|---:|---:|---:|"
    echo "$head"
    echo "$rule"
    for f in raw $forms; do
        r=$(pairs "$f")
        limit=1.15
        case $f in e01-*) limit=1.5 ;; aff) limit=4 ;; *) [ "$(field "$f" 2)" = yes ] && limit=2 ;; esac
        within=$(awk -v a="$r" -v l="$limit" 'BEGIN { print (a <= l) ? "yes" : "no" }')
        [ "$f" = raw ] && within="" || within="$within (${limit}x)"
        made_in=""
        [ "$f" != raw ] && made_in="${made[$f]} s"
        line="| $(field "$f" 1) | $(field "$f" 2) | $(grouped "$(bytes "$f")") | $made_in | $(ms "$f") | $(least "$f") | $r | $within | $(mib "$f") |"
        [ -n "$baseline" ] && line="$line $(ms "base/$f") | $(least "base/$f") | $(pairs "base/$f") | $(mib "base/$f") |"
        echo "$line"
    done
} > "$out/forms.md"
cat "$out/forms.md"

#!/usr/bin/env bash
# Checks the Windows build (KERNEL32 volume access, ANSI names, CRLF output)
# under wine, in one wine prefix for the whole run:
#  - the name conversion's own cases (rawtree_code_page_test.exe) pass;
#  - on each volume of the real-volume suite whose names are all ASCII, the
#    Windows output (CR of CRLF stripped) equals the Linux output byte for
#    byte, and both exit 0. On the demo volume, whose names are not, it equals
#    the Linux output turned into code page 1252, wine's ANSI code page in the
#    C.UTF-8 locale (utf8_to_cp1252);
#  - on a volume whose names hold control characters, a right-to-left override
#    and a backslash (made through ntfs-3g's FUSE mount; skipped where it
#    cannot mount), the Windows output equals the Linux output in code page
#    1252, every name escaped alike, and holds no control byte but the
#    leading tabs;
#  - on a copy of one of them whose first sector is zeroed, the Windows build
#    finds the backup boot sector (so it can tell the image's size) and prints
#    the intact volume's listing, with the Linux build's line on standard error;
#  - on one of them served through tests/bad_sectors_fs with three 4 KiB
#    stretches of its $MFT failing, the Windows build lists it as the Linux
#    build does, and not as the intact volume (skipped without /dev/fuse);
#  - on a whole-disk image (an MBR, two NTFS partitions of the real-volume
#    suite's ASCII kinds) the Windows build lists each partition as the Linux
#    build does, with the same lines on standard error;
#  - with no volume (no h:: link, or one to a missing file) rawtree.exe prints
#    the banner and "Open Disk Error!  error code is 2|3", says on standard
#    error that there is no drive H:, and exits 1.
# With images given, only those are compared, byte for byte.
#
# Usage: tests/windows/wine_matches_linux.sh WINDOWS_BUILD LINUX_BUILD [IMAGE[.gz]...]
#   WINDOWS_BUILD: a mingw-w64 build (rawtree.exe, tests/windows/rawtree_code_page_test.exe)
#   LINUX_BUILD: a native build with tests (rawtree, ntfs_populate, utf8_to_cp1252)
# Needs: wine64 (Debian), ntfs-3g (mkntfs, and ntfs-3g with /dev/fuse), gzip, fdisk (sfdisk).
# RAWTREE_WINE_PREFIX=DIR keeps the wine prefix in DIR across runs (saves the
# ~10 s of wineboot); otherwise a temp prefix is made and removed. Runs sharing
# one DIR must not overlap: they share its h:: link.
# RAWTREE_EXE=FILE runs that rawtree.exe instead of WINDOWS_BUILD's (for one
# unpacked from the release zip).
set -euo pipefail

if [ $# -lt 2 ]; then
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
fi
windows_build=$(realpath "$1")
linux_build=$(realpath "$2")
shift 2
exe=$(realpath "${RAWTREE_EXE:-$windows_build/rawtree.exe}")
code_page_test=$windows_build/tests/windows/rawtree_code_page_test.exe
linux=$linux_build/rawtree
populate=$linux_build/tests/volume_builder/ntfs_populate
to_cp1252=$linux_build/tests/utf8_to_cp1252
root=$(cd "$(dirname "$0")/../.." && pwd)
# Wine takes its ANSI code page from the locale.
export LC_ALL=C.UTF-8

wine=${WINE:-}
# Debian keeps the launcher out of PATH, in wine's library folder.
for candidate in /usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64 "$(command -v wine64 || true)"; do
    if [ -z "$wine" ] && [ -n "$candidate" ] && [ -x "$candidate" ]; then wine=$candidate; fi
done
[ -n "$wine" ] || { echo "wine64 not found (apt-get install wine64)" >&2; exit 2; }
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
mkntfs=$(command -v mkntfs || echo /usr/sbin/mkntfs)
sfdisk=$(command -v sfdisk || echo /usr/sbin/sfdisk)

work=$(mktemp -d "${TMPDIR:-/tmp}/rawtree-wine.XXXXXX")
export WINEPREFIX=${RAWTREE_WINE_PREFIX:-$work/prefix}
export WINEDEBUG=-all
# A console program needs no display; without one wine brings up no windows.
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    rm -f "$WINEPREFIX/dosdevices/h::"
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
pass() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAIL: $1"; failed=$((failed + 1)); }

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    start=$(date +%s%N)
    # Without wine32 it warns that syswow64\rundll32.exe is missing; harmless.
    "$wine" wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; exit 2; }
    "$wineserver" -w
    echo "wineboot took $((($(date +%s%N) - start) / 1000000)) ms"
fi

run_windows() {  # $1: target of h:: ("" for none); output to $work/win.out
    rm -f "$WINEPREFIX/dosdevices/h::"
    [ -n "$1" ] && ln -s "$1" "$WINEPREFIX/dosdevices/h::"
    local status=0
    (cd "$work" && timeout 300 "$wine" "$exe" >win.raw 2>win.err) || status=$?
    sed 's/\r$//' "$work/win.raw" >"$work/win.out"
    return $status
}

run_linux() {  # $1: image; output to $work/linux.out
    rm -rf "$work/linux" && mkdir "$work/linux"
    ln -s "$1" "$work/linux/"'\\.\H:'
    (cd "$work/linux" && timeout 300 "$linux" >"$work/linux.out" 2>"$work/linux.err")
}

check_image() {  # $1: image, $2: label, $3: "cp1252" to convert the Linux output
    local linux_status=0 windows_status=0
    run_linux "$1" || linux_status=$?
    run_windows "$1" || windows_status=$?
    if [ "${3:-}" = cp1252 ]; then
        "$to_cp1252" <"$work/linux.out" >"$work/linux.cp1252" && mv "$work/linux.cp1252" "$work/linux.out"
    fi
    if [ $linux_status -ne 0 ] || [ $windows_status -ne 0 ]; then
        fail "$2: exit codes linux=$linux_status windows=$windows_status"
        tail -n 3 "$work/linux.out" "$work/linux.err" "$work/win.out" "$work/win.err"
    elif ! diff -u "$work/linux.out" "$work/win.out" >"$work/diff"; then
        fail "$2: outputs differ"
        head -40 "$work/diff"
        if LC_ALL=C grep -q '[^[:print:][:space:]]' "$work/linux.out"; then
            echo "  (the image has non-ASCII names)"
        fi
    elif [ ! -s "$work/linux.out" ]; then
        fail "$2: no output"
    else
        pass "$2: identical ($(wc -l <"$work/linux.out") lines)"
    fi
}

check_backup() {  # $1: intact image, $2: label
    local damaged=$work/first-sector-zeroed.img status=0
    cp --sparse=always "$1" "$damaged"
    dd if=/dev/zero of="$damaged" bs=512 count=1 conv=notrunc status=none
    run_linux "$1" || { fail "$2: the intact image exits $?"; return; }
    mv "$work/linux.out" "$work/intact.out"
    run_linux "$damaged" || true
    run_windows "$damaged" || status=$?
    sed -i 's/\r$//' "$work/win.err"
    if [ $status -ne 0 ]; then
        fail "$2: exit $status"
        tail -n 3 "$work/win.out" "$work/win.err"
    elif ! diff -u "$work/intact.out" "$work/win.out" >"$work/diff"; then
        fail "$2: not the intact listing"
        head -40 "$work/diff"
    elif [ ! -s "$work/linux.err" ] || ! cmp -s "$work/linux.err" "$work/win.err"; then
        fail "$2: standard error: $(cat "$work/win.err")"
    else
        pass "$2: $(cat "$work/win.err")"
    fi
    rm -f "$damaged"
}

# The volume served by tests/bad_sectors_fs, three stretches of four of its
# records failing: the Windows build, whose read-ahead reads the $MFT in
# pieces that then fail whole, lists it as the Linux build does, not as the
# intact volume. Whole 4 KiB, as the Windows build reads a raw volume: a bad
# 512-byte sector costs it the 4 KiB around it.
check_bad_sectors() {  # $1: image (1 KiB records), $2: label
    local fs=$linux_build/tests/bad_sectors_fs mnt=$work/bad-mnt cluster mft
    if [ ! -e /dev/fuse ] || [ ! -x "$fs" ]; then
        echo "skipped: $2 (no /dev/fuse, or no $fs)"
        return
    fi
    cluster=$(($(od -An -tu2 -j11 -N2 "$1") * $(od -An -tu1 -j13 -N1 "$1")))
    mft=$(($(od -An -tu8 -j48 -N8 "$1") * cluster))
    printf '%d 4096\n' $((mft + 28 * 1024)) $((mft + 44 * 1024)) $((mft + 64 * 1024)) >"$work/bad-ranges"
    run_linux "$1" || { fail "$2: the intact image exits $?"; return; }
    mv "$work/linux.out" "$work/intact.out"
    mkdir -p "$mnt"
    "$fs" "$1" "$work/bad-ranges" "$mnt" || { fail "$2: bad_sectors_fs cannot mount"; return; }
    check_image "$mnt/image" "$2"
    if cmp -s "$work/intact.out" "$work/win.out"; then fail "$2: the bad sectors changed nothing"; fi
    fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
}

check_missing() {  # $1: target of h:: ("" for none), $2: label
    local status=0
    local said='rawtree: there is no drive H: (on Windows \\.\H: is that drive, read raw); give the volume, or a mounted image of it, that drive letter, or see THE VOLUME in the manual page, rawtree.txt'
    run_windows "$1" || status=$?
    sed -i 's/\r$//' "$work/win.err"
    if [ $status -eq 1 ] && [ "$(wc -l <"$work/win.out")" -eq 2 ] &&
        [ "$(sed -n 1p "$work/win.out")" = "rawtree: NTFS directory tree from raw sectors" ] &&
        sed -n 2p "$work/win.out" | grep -Eqx 'Open Disk Error!  error code is [23]' &&
        [ "$(cat "$work/win.err")" = "$said" ]; then
        pass "$2: $(sed -n 2p "$work/win.out")"
    else
        fail "$2: exit $status, output and standard error:"
        cat "$work/win.out" "$work/win.err"
    fi
}

# A disk image: an MBR whose partitions 1 and 2 hold the two volumes.
make_disk() {  # $1: disk image, $2 and $3: volume images of whole MiB
    local first=$((2048 * 512)) second_mib
    second_mib=$(($(stat -c %s "$2") / 1048576 + 1))
    truncate -s $((1 + second_mib + $(stat -c %s "$3") / 1048576 + 1))M "$1"
    printf 'label: dos\nstart=2048, size=%d, type=7\nstart=%d, size=%d, type=7\n' \
        $(($(stat -c %s "$2") / 512)) $((2048 + second_mib * 2048)) $(($(stat -c %s "$3") / 512)) |
        "$sfdisk" -q "$1"
    dd if="$2" of="$1" bs=1M oflag=seek_bytes seek=$first conv=notrunc,sparse status=none
    dd if="$3" of="$1" bs=1M oflag=seek_bytes seek=$(((2048 + second_mib * 2048) * 512)) conv=notrunc,sparse \
        status=none
}

check_disk() {  # $1: disk image, $2: label
    local linux_status=0 windows_status=0
    run_linux "$1" || linux_status=$?
    run_windows "$1" || windows_status=$?
    sed -i 's/\r$//' "$work/win.err"
    if [ $linux_status -ne 0 ] || [ $windows_status -ne 0 ]; then
        fail "$2: exit codes linux=$linux_status windows=$windows_status"
        tail -n 3 "$work/linux.out" "$work/linux.err" "$work/win.out" "$work/win.err"
    elif ! diff -u "$work/linux.out" "$work/win.out" >"$work/diff"; then
        fail "$2: outputs differ"
        head -40 "$work/diff"
    elif [ "$(grep -c ': listing it$' "$work/linux.err")" -ne 2 ] || ! cmp -s "$work/linux.err" "$work/win.err"; then
        fail "$2: standard error: $(cat "$work/win.err")"
    else
        pass "$2: identical ($(wc -l <"$work/linux.out") lines), $(wc -l <"$work/win.err") partition lines"
    fi
}

make_volume() {  # $1: name, $2: MiB, $3: cluster bytes, $4: profile ("" for none)
    local image=$work/$1.img
    truncate -s "$2M" "$image"
    "$mkntfs" -F -q -T -c "$3" "$image" >"$work/mkntfs.log" 2>&1 || { cat "$work/mkntfs.log" >&2; exit 2; }
    if [ -n "$4" ]; then
        "$populate" "$image" "$4" 2>"$work/populate.log" || { cat "$work/populate.log" >&2; exit 2; }
    fi
}

# Names no Windows program makes, made through ntfs-3g's mount. Returns 1
# (having said why) where FUSE cannot mount.
make_crafted_volume() {  # $1: image
    local mnt=$work/crafted-mnt pid i
    truncate -s 16M "$1"
    "$mkntfs" -F -q -T "$1" >"$work/mkntfs.log" 2>&1 || { cat "$work/mkntfs.log" >&2; exit 2; }
    [ -e /dev/fuse ] || { echo "skipped: crafted names (no /dev/fuse)"; return 1; }
    mkdir -p "$mnt"
    # In the foreground, so that its writing the volume out can be waited for.
    ntfs-3g -o no_detach "$1" "$mnt" >"$work/ntfs-3g.log" 2>&1 &
    pid=$!
    for i in $(seq 100); do
        mountpoint -q "$mnt" && break
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
    done
    if ! mountpoint -q "$mnt"; then
        echo "skipped: crafted names (ntfs-3g cannot mount: $(head -c 200 "$work/ntfs-3g.log"))"
        kill $pid 2>/dev/null || true
        return 1
    fi
    (
        cd "$mnt"
        touch "$(printf 'innocent\n\tFile Name: injected.exe')" "$(printf 'hidden\rcover')" \
            "$(printf 'esc\033[31mred\033[0m')" "$(printf 'del\177 c1\302\233 nel\302\205')" \
            "$(printf 'photo\342\200\256gpj.exe')" 'back\slash' 'plain name.txt' "$(printf 'caf\303\251')"
        mkdir "$(printf 'folder\n\tFile Name: forged')"
        touch "$(printf 'folder\n\tFile Name: forged')/inside.txt" "$(printf 'folder\n\tFile Name: forged/tab\there')"
    )
    fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
    wait $pid || true
}

if [ $# -eq 0 ]; then
    if (cd "$work" && "$wine" "$code_page_test" >code_page.out 2>&1); then
        pass "$(sed 's/\r$//' "$work/code_page.out" | tail -n 1)"
    else
        fail "name conversion:"
        sed 's/\r$//' "$work/code_page.out"
    fi
    fixture=$root/tests/fixtures/win10-4k-clusters.vol.gz
    [ -f "$fixture" ] || { echo "missing $fixture" >&2; exit 2; }
    gunzip -c "$fixture" >"$work/win10-4k-clusters.img"
    make_volume mkntfs-4k 64 4096 ""
    make_volume fragmented-mft 96 4096 fragmented-mft
    make_volume mft-attribute-list 64 4096 mft-attribute-list
    make_volume demo 32 4096 demo
    for name in win10-4k-clusters mkntfs-4k fragmented-mft mft-attribute-list; do
        check_image "$work/$name.img" "$name"
    done
    check_image "$work/demo.img" "demo (code page 1252)" cp1252
    if make_crafted_volume "$work/crafted.img"; then
        check_image "$work/crafted.img" "crafted names (code page 1252)" cp1252
        # Past the leading tab, nothing below 0x20 and no DEL.
        if [ "$(sed 's/^\t//' "$work/win.out" | LC_ALL=C tr -d '\n\040-\176\200-\377' | wc -c)" -ne 0 ]; then
            fail "crafted names: a control byte in the Windows listing"
        elif ! grep -qF 'File Name: innocent\x0a\x09File Name: injected.exe' "$work/win.out" ||
            ! grep -qF 'File Name: photo\u202egpj.exe' "$work/win.out"; then
            fail "crafted names: the names are not escaped"
        else
            pass "crafted names: escaped, no control byte"
        fi
    fi
    check_backup "$work/fragmented-mft.img" "fragmented-mft, first sector zeroed"
    check_bad_sectors "$work/mft-attribute-list.img" "mft-attribute-list, three 4 KiB stretches of its \$MFT on bad sectors"
    make_disk "$work/disk.img" "$work/mkntfs-4k.img" "$work/mft-attribute-list.img"
    check_disk "$work/disk.img" "two-partition disk (mkntfs-4k, mft-attribute-list)"
fi

for image in "$@"; do
    label=$(basename "$image")
    if [[ $image == *.gz ]]; then
        gunzip -c "$image" >"$work/${label%.gz}"
        image=$work/${label%.gz}
    fi
    check_image "$(realpath "$image")" "$label"
done
check_missing "" "no h:: link"
check_missing "$work/does-not-exist" "h:: to a missing file"

echo "wine: $passed passed, $failed failed"
[ $failed -eq 0 ]

#!/usr/bin/env bash
# disk_model convert on a hand-written strace log of three threads: the reads
# come out in the order they were issued (the stamp on a call's first line, a
# split call joined again), with what each returned; and cost counts the gaps
# read through.
#
#   bash bench/disk_model_test.sh path/to/disk_model
set -euo pipefail
model=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
truncate -s 1M "$work/img"
img=$work/img

# Thread 100's second read is issued before 102's and 101's but ends after them;
# 102's is stamped before 101's though written after it. 101 reads another file,
# fails one read, and reads after a seek.
cat > "$work/log" <<LOG
100 1700000000.000100 pread64(3<$img>, ""..., 4096, 0) = 4096
100 1700000000.000200 pread64(3<$img>,  <unfinished ...>
101 1700000000.000300 pread64(3<$img>, ""..., 4096, 8192) = 4096
102 1700000000.000250 pread64(3<$img>,  <unfinished ...>
100 1700000000.000400 <... pread64 resumed>""..., 4096, 4096) = 4096
101 1700000000.000500 read(4<$work/other>, ""..., 512) = 512
102 1700000000.000600 <... pread64 resumed>""..., 8192, 12288) = 100
101 1700000000.000700 pread64(3<$img>, ""..., 4096, 65536) = -1 EIO (Input/output error)
101 1700000000.000750 preadv2(3<$img>, [{iov_base="", iov_len=4096}], 1, 0, RWF_NOWAIT) = -1 EAGAIN (Resource temporarily unavailable) (INJECTED)
101 1700000000.000800 lseek(3<$img>, 20480, SEEK_SET) = 20480
101 1700000000.000900 read(3<$img>, ""..., 4096) = 4096
LOG

failed=0
check() {  # what, expected, got
    if [ "$2" != "$3" ]; then
        printf 'FAIL: %s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$3"
        failed=1
    fi
}
pairs() { od -An -t u8 -w16 "$1" | awk '{ printf "%s%s+%s", sep, $1, $2; sep = " " }'; }

"$model" convert "$work/log" "$img" "$work/stamped.bin"
check "stamped: the order issued" "0+4096 4096+4096 12288+100 8192+4096 20480+4096" "$(pairs "$work/stamped.bin")"
# Without -ttt the lines' starts give the order.
sed 's/^\([0-9]*\) [0-9.]* /\1 /' "$work/log" > "$work/plain.log"
"$model" convert "$work/plain.log" "$img" "$work/plain.bin"
check "unstamped: the log's order" "0+4096 4096+4096 8192+4096 12288+100 20480+4096" "$(pairs "$work/plain.bin")"
# 4,096 bytes read through before 12288, a step back to 8192, 8,192 through before 20480.
check "cost" "0.005 1 5 16484 12288" "$("$model" cost "$work/stamped.bin")"
exit $failed

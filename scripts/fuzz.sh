#!/usr/bin/env bash
# Fuzzes the walk under AddressSanitizer and UndefinedBehaviorSanitizer for a
# bounded time: first every kept regression input, then a corpus seeded with
# synthetic volumes, with real mkntfs volumes shrunk to the bytes their
# listing depends on, and with containers of them made by the real tools
# (fuzz/make_tool_seeds.sh). Any finding fails the run and is left in the work folder.
# An input that takes more than 1 GiB resident, or asks for 1 GiB in one
# allocation, is a finding too, as one that runs past 10 s is.
#
# Usage: scripts/fuzz.sh NTFS_POPULATE [SECONDS]   (default 120)
set -euo pipefail
cd "$(dirname "$0")/.."
populate=$(realpath "$1")
seconds=${2:-120}
mkntfs=$(command -v mkntfs || echo /usr/sbin/mkntfs)

CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DRAWTREE_FUZZ=ON -DRAWTREE_TESTS=OFF -DRAWTREE_SANITIZE=ON \
  -DRAWTREE_WERROR=ON > /dev/null
cmake --build build-fuzz --target fuzz_volume fuzz_make_seeds fuzz_shrink_image fuzz_pack_seed
fuzzer=$PWD/build-fuzz/fuzz/fuzz_volume
# What the container libraries leak on images they refuse is theirs to leak.
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan-suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

work=$(mktemp -d "${TMPDIR:-/tmp}/rawtree-fuzz.XXXXXX")
mkdir -p "$work/corpus" "$work/seeds" "$work/findings"
build-fuzz/fuzz/fuzz_make_seeds "$work/seeds"
for cluster in 512 4096; do
  truncate -s 2M "$work/real.img"
  "$mkntfs" -F -q -T -c "$cluster" -s 512 "$work/real.img" > /dev/null 2>&1
  "$populate" "$work/real.img" demo 1 2> /dev/null
  build-fuzz/fuzz/fuzz_shrink_image "$work/real.img" "$work/seeds/demo-c$cluster.img"
  rm "$work/real.img"
done

PACK=$PWD/build-fuzz/fuzz/fuzz_pack_seed bash fuzz/make_tool_seeds.sh "$work/seeds"

limits="-rss_limit_mb=1024 -malloc_limit_mb=1024"
regressions=(fuzz/regressions/*.img)
if [ -e "${regressions[0]}" ]; then
  echo "regression inputs: ${#regressions[@]}"
  "$fuzzer" -timeout=10 $limits "${regressions[@]}" > "$work/regressions.log" 2>&1 ||
    { tail -n 30 "$work/regressions.log"; exit 1; }
fi

echo "fuzzing for $seconds s"
status=0
(cd "$work" && "$fuzzer" -seed=1 -max_total_time="$seconds" -timeout=10 $limits -max_len=2097152 \
  -artifact_prefix=findings/ -print_final_stats=1 corpus seeds > fuzz.log 2>&1) || status=$?
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$work/fuzz.log"
if [ $status -ne 0 ]; then
  tail -n 40 "$work/fuzz.log"
  echo "fuzzing found a failure; the input is in $work/findings (keep it in fuzz/regressions/ once fixed)"
  exit 1
fi
rm -rf "$work"

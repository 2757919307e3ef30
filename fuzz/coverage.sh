#!/usr/bin/env bash
# Measures the line coverage that a fuzzing run reaches in each file of media/
# and disk/: the fuzz target is built with clang's source-based coverage
# (-fprofile-instr-generate -fcoverage-mapping), fuzzed from the seeds
# (fuzz_make_seeds, fuzz/make_tool_seeds.sh, fuzz/regressions) for a bounded
# time, and the profile is read by llvm-profdata and llvm-cov (llvm-14).
# Prints one Markdown table line a file, as fuzz/README.md keeps them.
#
# Usage: fuzz/coverage.sh [SECONDS]   (default 300)
#   PROFILE=FILE keeps the merged profile, for llvm-cov show.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
cov=$(command -v llvm-cov-14 || command -v llvm-cov)
flags="-fprofile-instr-generate -fcoverage-mapping"

CXX=clang++ cmake -S . -B build-fuzz-coverage -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRAWTREE_FUZZ=ON \
  -DRAWTREE_TESTS=OFF -DRAWTREE_FUZZ_STRICT=OFF -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" > /dev/null 2>&1
cmake --build build-fuzz-coverage --target fuzz_volume fuzz_make_seeds fuzz_pack_seed > /dev/null
fuzzer=$PWD/build-fuzz-coverage/fuzz/fuzz_volume

work=$(mktemp -d "${TMPDIR:-/tmp}/rawtree-coverage.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/seeds" "$work/corpus"
# The seed tools are built with coverage too; their profiles are not wanted.
export LLVM_PROFILE_FILE=/dev/null
build-fuzz-coverage/fuzz/fuzz_make_seeds "$work/seeds" > /dev/null
PACK=$PWD/build-fuzz-coverage/fuzz/fuzz_pack_seed bash fuzz/make_tool_seeds.sh "$work/seeds"
unset LLVM_PROFILE_FILE
cp fuzz/regressions/*.img "$work/seeds/" 2> /dev/null || true

(cd "$work" && LLVM_PROFILE_FILE="$work/fuzz.profraw" "$fuzzer" -seed=1 -max_total_time="$seconds" -timeout=10 \
  -max_len=2097152 -print_final_stats=1 corpus seeds > fuzz.log 2>&1) || true
grep -E '^stat::number_of_executed_units' "$work/fuzz.log" >&2 || true
# The whole corpus once more, into a profile of its own: what it reaches.
(cd "$work" && LLVM_PROFILE_FILE="$work/corpus.profraw" "$fuzzer" -runs=0 corpus seeds > replay.log 2>&1) || true
"$profdata" merge -sparse "$work"/*.profraw -o "$work/fuzz.profdata"

[ -z "${PROFILE:-}" ] || cp "$work/fuzz.profdata" "$PROFILE"

files=(media/*.cpp media/*.h disk/*.cpp disk/*.h)
echo "| file | lines | lines not reached | line coverage |"
echo "|---|---:|---:|---:|"
"$cov" report "$fuzzer" -instr-profile="$work/fuzz.profdata" "${files[@]}" 2> /dev/null |
  awk -v root="$PWD/" '
    # Filename Regions Missed Cover Functions Missed Executed Lines Missed Cover [Branches ...]
    $1 ~ /\/(media|disk)\// || $1 ~ /^(media|disk)\// {
      name = $1; sub(root, "", name)
      printf "| %s | %s | %s | %s |\n", name, $8, $9, $10
    }'

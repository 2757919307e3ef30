#!/usr/bin/env bash
# Runs the whole test suite: a warnings-as-errors build with every test, the
# same under AddressSanitizer and UndefinedBehaviorSanitizer, the model's
# passes under ThreadSanitizer, the Windows
# build under wine and its release zip, a smoke run of the benchmark, a short
# fuzzing run, and the Debian package checked by lintian, installed, used and
# removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Each stage's start, so that a log shows where the time goes.
stage() { echo "== $* ($(date -u +%T))"; }

stage "packages"
bash scripts/install-deps.sh test

# Every test is built: a test tool missing fails the configure step, where a
# plain build would leave its tests out.
stage "build and test"
cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAWTREE_WERROR=ON -DRAWTREE_BENCH=ON \
  -DRAWTREE_REQUIRE_ALL_TESTS=ON > /dev/null
cmake --build build-ci
ctest --test-dir build-ci --output-on-failure -j "$jobs"

stage "sanitizers"
CXX=clang++ cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRAWTREE_WERROR=ON \
  -DRAWTREE_SANITIZE=ON -DRAWTREE_REQUIRE_ALL_TESTS=ON > /dev/null
cmake --build build-sanitize
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

stage "thread sanitizer: the passes that build the model, the listing planned and rendered on threads, and the image forms' units unpacked on helpers and read on several threads, on synthetic and real volumes"
CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAWTREE_WERROR=ON \
  -DRAWTREE_THREAD_SANITIZE=ON -DRAWTREE_REQUIRE_ALL_TESTS=ON > /dev/null
cmake --build build-tsan --target rawtree rawtree_unit_tests rawtree_real_volume_tests rawtree_orphan_entries_tests \
  rawtree_crafted_names_tests rawtree_recovered_entries_tests rawtree_read_order_tests \
  rawtree_image_forms_tests rawtree_index_damage_tests rawtree_ewf_tests
# The 20,000-deep chains are left out: ThreadSanitizer's allocator fails at exit
# after a walk that deep on its 256 MiB stack; AddressSanitizer runs them above.
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
  -R 'Walk|BatchPipeline|Recovered|Orphan|Hostile|MkntfsVolume|WindowsVolume|LargeDirectory|CraftedNames|ReadOrder|IndexDamage|ListsAsTheRawDisk/split|ChunkedMedia|PooledMedia|GivesTheRawDisksBytesToSeveralThreadsAtOnce|ListsAsTheRawDisk/qcow2Compressed|ListsAsTheRawDisk/vmdkStream|KeptWhole|Ewf|ListsAsTheRawDisk/aff|DamagedAff' -E 'Deep'

stage "Windows build under wine, and the release zip"
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DRAWTREE_WERROR=ON > /dev/null
cmake --build build-windows
# One wine prefix for both scripts saves a wineboot.
wine_prefix=$(mktemp -d "${TMPDIR:-/tmp}/rawtree-wine-prefix.XXXXXX")
RAWTREE_WINE_PREFIX=$wine_prefix bash tests/windows/wine_matches_linux.sh build-windows build-ci
RAWTREE_WINE_PREFIX=$wine_prefix bash tests/windows/check_zip.sh build-windows build-ci
rm -rf "$wine_prefix"

stage "benchmark smoke run: bench/run.sh once on a 1,000-name volume (timings mean nothing here)"
bench_work=$(mktemp -d "${TMPDIR:-/tmp}/rawtree-bench.XXXXXX")
SIZES=1k RUNS=1 COLD=0 OUT="$bench_work/results" RAWTREE_BENCH_VOLUMES="$bench_work/volumes" \
  bash bench/run.sh > "$bench_work/log" 2>&1 || { cat "$bench_work/log"; exit 1; }
grep -q '^| 1,000 |' "$bench_work/results/results.md" && [ -s "$bench_work/results/time.png" ]
rm -rf "$bench_work"

stage "fuzzing"
bash scripts/fuzz.sh build-ci/tests/volume_builder/ntfs_populate 120

stage "Debian package"
bash scripts/check-package.sh
stage "all passed"

#!/usr/bin/env bash
# Checks a plain build without the test tools: the README's configure step
# succeeds, leaves out every test program (GoogleTest among what they lack) with
# one line each that names it and what it lacks, and the build makes rawtree;
# the same configure with RAWTREE_REQUIRE_ALL_TESTS=ON (scripts/test.sh, CI)
# fails, naming each of them. CI runs it in its fresh root after scripts/demo.sh,
# where only the build packages are installed. On a machine that has the test
# tools, --hide-test-tools configures as if it had none (RAWTREE_HIDE_TEST_TOOLS).
# Usage: check-plain-configure.sh [--hide-test-tools]
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "check-plain-configure: $*" >&2; exit 1; }

hide=()
case "${1:-}" in
  "") ;;
  --hide-test-tools) hide=(-DRAWTREE_HIDE_TEST_TOOLS=ON) ;;
  *) echo "usage: $0 [--hide-test-tools]" >&2; exit 2 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/rawtree-plain.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Every test program that tests/CMakeLists.txt and bench/CMakeLists.txt can
# build here (bench's only with RAWTREE_BENCH, which a plain build leaves off).
expected=$(sed -n 's/^ *rawtree_test_needs([a-z_]* \(rawtree_[a-z_]*\) .*/\1/p' tests/CMakeLists.txt | sort -u)
[ -n "$expected" ] || fail "tests/CMakeLists.txt names no test program"

echo "== a plain configure: cmake -S . -B build -G Ninja ${hide[*]}"
cmake -S . -B "$work/build" -G Ninja "${hide[@]}" > "$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "the plain configure failed"; }
grep '^-- Test left out: ' "$work/configure.log" || true
# The qcow2 tables' test is one only a build that reads qcow2 has.
grep -q '^RAWTREE_QCOW:BOOL=ON$' "$work/build/CMakeCache.txt" || expected=$(grep -vx rawtree_qcow_tests <<< "$expected")
bad=$(grep '^-- Test left out: ' "$work/configure.log" | grep -v '^-- Test left out: rawtree_[a-z_]* ([^)]*): no .' || true)
[ -z "$bad" ] || fail "a left-out line that does not say what it lacks: $bad"
left_out=$(sed -n 's/^-- Test left out: \(rawtree_[a-z_]*\) .*/\1/p' "$work/configure.log" | sort)
if [ -z "$left_out" ]; then
  fail "no test was left out: the test tools are installed here (run with --hide-test-tools)"
fi
[ "$left_out" = "$expected" ] ||
  fail "the configure left out $(echo $left_out), not every test program: $(echo $expected)"
grep -q '^CMake \(Warning\|Error\)' "$work/configure.log" && fail "the plain configure warned: $(cat "$work/configure.log")"
grep -q "^-- $(wc -l <<< "$expected") test programs left out" "$work/configure.log" ||
  fail "no closing line that counts the tests left out"
for program in $expected; do
  grep -q "^build [^:]*$program:" "$work/build/build.ninja" && fail "$program is built although it was left out"
done
echo "every test program is left out, in one line each: $(wc -l <<< "$expected")"

echo "== the plain build: cmake --build build"
cmake --build "$work/build" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the plain build failed"; }
mkdir "$work/run"
status=0
(cd "$work/run" && "$work/build/rawtree" > out.txt 2> err.txt) || status=$?
[ "$status" -eq 1 ] && [ "$(head -n 1 "$work/run/out.txt")" = "rawtree: NTFS directory tree from raw sectors" ] ||
  fail "the plain build's rawtree, with no \\\\.\\H:, exited $status: $(cat "$work/run/out.txt" "$work/run/err.txt")"
echo "rawtree built, and runs"

echo "== with RAWTREE_REQUIRE_ALL_TESTS=ON, as scripts/test.sh configures"
if cmake -S . -B "$work/strict" -G Ninja "${hide[@]}" -DRAWTREE_REQUIRE_ALL_TESTS=ON > "$work/strict.log" 2>&1; then
  fail "the configure that requires every test passed without the test tools"
fi
# CMake wraps its error text: join the lines before looking for the names.
errors=$(tr -s ' \n' ' ' < "$work/strict.log")
for program in $expected; do
  grep -qF "$program (" <<< "$errors" || fail "the failed configure does not name $program"
done
echo "it fails, naming each test program"
echo "check-plain-configure: passed"

#!/usr/bin/env bash
# Makes the Windows release zip on a mingw-w64 build (cpack -G ZIP) and checks it:
#  - it holds exactly rawtree.exe, LICENSE, README.md, CHANGELOG.md and
#    rawtree.txt, the documents as in the source tree and rawtree.txt the
#    manual page of this version as plain text;
#  - rawtree.exe's version resource carries the project's version, description,
#    the copyright line of LICENSE and its own file name;
#  - the unpacked rawtree.exe lists the Windows 10 volume under wine as the
#    Linux build does, and reports a missing volume, through
#    wine_matches_linux.sh.
#
# Usage: tests/windows/check_zip.sh WINDOWS_BUILD LINUX_BUILD
#   (the builds that wine_matches_linux.sh takes)
# Needs: cpack, unzip, x86_64-w64-mingw32-windres (binutils-mingw-w64-x86-64),
# and what wine_matches_linux.sh needs.
set -euo pipefail

if [ $# -ne 2 ]; then
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
fi
windows_build=$(realpath "$1")
linux_build=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
fail() { echo "check_zip: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:STATIC=//p" "$windows_build/CMakeCache.txt"; }

version=$(cache CMAKE_PROJECT_VERSION)
description=$(cache CMAKE_PROJECT_DESCRIPTION)
[ -n "$version" ] || fail "no project version in $windows_build/CMakeCache.txt"
zip=$windows_build/rawtree-$version-win64.zip
rm -f "$zip"
if ! log=$(cd "$windows_build" && cpack -G ZIP 2>&1); then echo "$log" >&2; fail "cpack failed"; fi
if grep -q "Warning" <<< "$log"; then echo "$log" >&2; fail "cpack warned"; fi
[ -f "$zip" ] || fail "cpack made no $zip"

work=$(mktemp -d "${TMPDIR:-/tmp}/rawtree-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT

files=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
[ "$files" = "CHANGELOG.md LICENSE README.md rawtree.exe rawtree.txt " ] || fail "the zip holds: $files"
unzip -q "$zip" -d "$work/zip"
for file in LICENSE README.md CHANGELOG.md; do
    cmp -s "$root/$file" "$work/zip/$file" || fail "$file in the zip differs from the source tree's"
done
text=$work/zip/rawtree.txt
head -n 1 "$text" | grep -q "^RAWTREE(1) " || fail "rawtree.txt begins: $(head -n 1 "$text")"
grep -q "^rawtree $version " "$text" || fail "rawtree.txt does not name version $version"
grep -qx "COPYRIGHT" "$text" || fail "rawtree.txt has no COPYRIGHT section"
! LC_ALL=C grep -q '[^[:print:]]' "$text" || fail "rawtree.txt holds control characters or non-ASCII bytes"
echo "ok: $(basename "$zip") holds $files"

# The resource as windres reads it back from the executable.
windres=$(command -v x86_64-w64-mingw32-windres) || fail "x86_64-w64-mingw32-windres not found"
"$windres" -i "$work/zip/rawtree.exe" -O rc > "$work/resource.rc" || fail "windres cannot read rawtree.exe's resources"
numeric="${version//./, }, 0"
copyright=$(grep -m 1 "^Copyright " "$root/LICENSE")
expected=(
    "FILEVERSION $numeric"
    "PRODUCTVERSION $numeric"
    "VALUE \"FileDescription\", \"$description\""
    "VALUE \"FileVersion\", \"$version\""
    "VALUE \"ProductVersion\", \"$version\""
    "VALUE \"LegalCopyright\", \"$copyright, MIT license\""
    "VALUE \"OriginalFilename\", \"rawtree.exe\""
)
for line in "${expected[@]}"; do
    grep -qxF -- "$line" <(sed 's/^[[:space:]]*//' "$work/resource.rc") ||
        { cat "$work/resource.rc" >&2; fail "the version resource lacks: $line"; }
done
echo "ok: rawtree.exe's version resource names $version"

fixture=$root/tests/fixtures/win10-4k-clusters.vol.gz
[ -f "$fixture" ] || fail "missing $fixture"
RAWTREE_EXE=$work/zip/rawtree.exe bash "$here/wine_matches_linux.sh" "$windows_build" "$linux_build" "$fixture"

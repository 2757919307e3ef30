#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg on this machine, lists a
# whole-disk image and its NTFS partition with the installed rawtree the ways
# its manual page shows, checks the page, runs lintian on the package (any error or
# warning fails), and removes the package again.
# It refuses to run while a rawtree package is installed already.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# sfdisk, losetup and mkntfs live in sbin, which a user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin

bash scripts/install-deps.sh package

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
fail() { echo "check-package: $*" >&2; exit 1; }
# 1048576 as 1,048,576, as rawtree's lines on standard error write numbers.
grouped() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }
is_installed() { dpkg-query -W -f='${Status}' rawtree 2>/dev/null | grep -q "install ok installed"; }
is_installed && fail "a rawtree package is installed already; remove it first (dpkg -r rawtree)"

echo "== package: build"
build="build-package"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAWTREE_TESTS=OFF -DRAWTREE_WERROR=ON > /dev/null
cmake --build "$build"
rm -f "$build"/rawtree_*.deb
if ! log=$(cd "$build" && cpack -G DEB 2>&1); then echo "$log" >&2; fail "cpack failed"; fi
if grep -q "Warning" <<< "$log"; then echo "$log" >&2; fail "cpack warned"; fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/rawtree_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "cpack made no $deb"
echo "$deb"

echo "== package: contents and control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = rawtree ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ "$(field Description | wc -l)" -gt 2 ] || fail "the Description has no long text"
# libstdc++ and libgcc are linked in; a build that reads a container form
# needs its library as well (E01: libewf2, and zlib1g, with which rawtree inflates its
# chunks; VMDK: libvmdk1 and libbfio1; VHD and VHDX: libvhdi1; qcow2: libqcow1; AFF:
# libafflib0v5), and nothing else may be needed at run time.
depends=$(field Depends | tr ',' '\n' | sed 's/(.*//; s/[[:space:]]//g' | grep -v '^libgcc-s1$' | sort | tr '\n' ' ')
expected_depends="libc6"
form_on() { grep -q "^$1:BOOL=ON\$" "$build/CMakeCache.txt"; }
form_on RAWTREE_EWF && expected_depends+=" libewf2 zlib1g"
form_on RAWTREE_VMDK && expected_depends+=" libvmdk1 libbfio1"
form_on RAWTREE_VHDI && expected_depends+=" libvhdi1"
form_on RAWTREE_QCOW && expected_depends+=" libqcow1"
form_on RAWTREE_AFF && expected_depends+=" libafflib0v5"
expected_depends="$(echo "$expected_depends" | tr ' ' '\n' | sort | tr '\n' ' ')"
[ "$depends" = "$expected_depends" ] || fail "Depends: $(field Depends) (expected ${expected_depends% })"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
doc=./usr/share/doc/rawtree
[ "$files" = "./usr/bin/rawtree $doc/changelog.gz $doc/copyright ./usr/share/man/man1/rawtree.1.gz " ] ||
  fail "the package holds: $files"
field Depends
# The changelog is CHANGELOG.md in Debian's form: its newest entry is this version.
dpkg-deb --fsys-tarfile "$deb" | tar -xO "$doc/changelog.gz" | gunzip > "$build/changelog.check"
[ "$(dpkg-parsechangelog -l "$build/changelog.check" -S Version)" = "$version" ] ||
  fail "the packaged changelog's newest entry is not $version"

echo "== package: lintian"
# Errors and warnings fail; info and pedantic tags are shown. Lintian's notice
# about running as root is left out.
status=0
log=$(lintian --fail-on error,warning --display-info --pedantic "$deb" 2>&1) || status=$?
log=$(grep -v "^running with root privileges is not recommended!$" <<< "$log" || true)
[ -z "$log" ] || echo "$log"
[ "$status" -eq 0 ] || fail "lintian found errors or warnings (exit $status)"
! grep -q "^[EW]: " <<< "$log" || fail "lintian found errors or warnings"

echo "== package: manual page renders without warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$build/rawtree.1" 2>&1 > /dev/null) || fail "man -l failed: $warnings"
[ -z "$warnings" ] || { echo "$warnings" >&2; fail "man --warnings -l $build/rawtree.1 warned"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/rawtree-package.XXXXXX")
loop=
installed=
cleanup() {
  [ -z "$loop" ] || "${sudo[@]}" losetup -d "$loop" || true
  if [ -n "$installed" ] && is_installed; then "${sudo[@]}" dpkg -r rawtree > /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== package: install"
# Minimal images keep manual pages out with a dpkg path-exclude rule; the page
# is what this package is about, so let it in whatever such rules say.
"${sudo[@]}" dpkg -i --path-include=/usr/share/man/man1/rawtree.1.gz "$deb" > /dev/null
installed=yes
is_installed || fail "dpkg -i did not install rawtree"
hash -r
[ "$(command -v rawtree)" = /usr/bin/rawtree ] || fail "rawtree on PATH is '$(command -v rawtree)'"
[ "$(man -w rawtree)" = /usr/share/man/man1/rawtree.1.gz ] || fail "man -w rawtree: $(man -w rawtree)"
warnings=$(MANWIDTH=80 man --warnings rawtree 2>&1 > "$work/page.txt") || fail "man rawtree failed: $warnings"
[ -z "$warnings" ] || { echo "$warnings" >&2; fail "man rawtree warned"; }
head -n 1 "$work/page.txt" | grep -q "^RAWTREE(1) " || fail "man rawtree shows: $(head -n 1 "$work/page.txt")"
grep -q "^rawtree $version " "$work/page.txt" || fail "the page's footer does not name version $version"

echo "== package: the installed rawtree lists a whole-disk image and its partition"
# A 17 MiB disk with one NTFS partition from sector 2048 to its end.
disk=$work/disk.img
truncate -s 17M "$disk"
printf 'label: dos\nstart=2048, type=7\n' | sfdisk -q "$disk"
read -r start sectors < <(partx -g -o START,SECTORS -n 1 "$disk")
truncate -s $((sectors * 512)) "$work/volume.img"
if ! log=$(mkntfs -F -q -T -p "$start" "$work/volume.img" 2>&1); then echo "$log" >&2; fail "mkntfs failed"; fi
echo "listed" > "$work/note.txt"
ntfscp -q "$work/volume.img" "$work/note.txt" "Notiz über die Platte.txt"
dd if="$work/volume.img" of="$disk" bs=512 seek="$start" conv=notrunc status=none

# The manual's dd example: the partition copied out by its sectors.
mkdir "$work/dd"
dd if="$disk" of="$work/dd/part1.img" bs=512 skip="$start" count="$sectors" status=none
ln -s part1.img "$work/dd/\\\\.\\H:"
status=0
(cd "$work/dd" && rawtree > listing.txt) || status=$?
[ "$status" -eq 0 ] || fail "the installed rawtree exited with $status"
expected_lines=(
  "rawtree: NTFS directory tree from raw sectors"
  "NTFS    "
  $'\tFile Name: $MFT'
  $'\tFile Name: $Extend'
  $'\tFile Name: Notiz über die Platte.txt'
)
[ "$(head -n 1 "$work/dd/listing.txt")" = "${expected_lines[0]}" ] || fail "the listing does not begin with the banner"
for line in "${expected_lines[@]}"; do
  grep -qxF -- "$line" "$work/dd/listing.txt" || fail "the listing lacks the line '$line'"
done
(cd "$work/dd" && "$repo/$build/rawtree" > built.txt) || fail "the built rawtree failed"
cmp "$work/dd/listing.txt" "$work/dd/built.txt" || fail "the installed and the built rawtree list differently"
echo "$(wc -l < "$work/dd/listing.txt") lines, the same as the built rawtree's"

# The manual's whole-disk example: the disk itself lists as its one partition, after one banner.
mkdir "$work/disk"
ln -s "$disk" "$work/disk/\\\\.\\H:"
(cd "$work/disk" && rawtree > listing.txt 2> errors.txt) || fail "the installed rawtree failed on the disk"
cmp "$work/dd/listing.txt" "$work/disk/listing.txt" || fail "the disk lists otherwise than its partition"
[ "$(cat "$work/disk/errors.txt")" = "rawtree: partition 1 of the disk's MBR, at byte $(grouped $((start * 512))): listing it" ] ||
  fail "standard error on the disk: $(cat "$work/disk/errors.txt")"
echo "the same from the whole disk"

# A build that reads E01 images: the installed rawtree lists an E01 of the partition,
# in several segments, as it lists the partition itself.
if grep -q '^RAWTREE_EWF:BOOL=ON$' "$build/CMakeCache.txt"; then
  mkdir "$work/ewf" "$work/ewf/case"
  ewfacquire -u -q -c none -S 4194304 -t "$work/ewf/part1" "$work/dd/part1.img" > "$work/ewf/acquire.log" 2>&1 ||
    { cat "$work/ewf/acquire.log" >&2; fail "ewfacquire failed"; }
  [ -f "$work/ewf/part1.E02" ] || fail "ewfacquire made one segment only"
  ln -s ../part1.E01 "$work/ewf/case/\\\\.\\H:"
  (cd "$work/ewf/case" && rawtree > listing.txt 2> errors.txt) || fail "the installed rawtree failed on the E01"
  cmp "$work/dd/listing.txt" "$work/ewf/case/listing.txt" || fail "the E01 lists differently from the partition"
  grep -q "^rawtree: \\\\\\\\\.\\\\H: is an EWF image ([0-9]* segments, part1\.E01 to part1\.E[0-9]*) of [0-9,]* bytes$" \
    "$work/ewf/case/errors.txt" || fail "no EWF line: $(cat "$work/ewf/case/errors.txt")"
  echo "the same through an E01 of it, read through libewf"
fi

# The manual's losetup example, where this machine has loop devices and we are root.
if [ "$(id -u)" -ne 0 ]; then
  echo "losetup example skipped: it needs root"
elif ! loop=$(losetup -r -P -f --show "$disk" 2> /dev/null); then
  loop=
  echo "losetup example skipped: no loop device to be had"
else
  # A kernel that reads no partition tables leaves the partition to partx.
  [ -b "${loop}p1" ] || partx -a "$loop"
  mkdir "$work/loop"
  ln -s "${loop}p1" "$work/loop/\\\\.\\H:"
  (cd "$work/loop" && rawtree > listing.txt) || fail "rawtree on ${loop}p1 failed"
  cmp "$work/dd/listing.txt" "$work/loop/listing.txt" || fail "the listing through ${loop}p1 differs"
  losetup -d "$loop"
  loop=
  echo "the same through a read-only loop device"
fi

echo "== package: remove"
"${sudo[@]}" dpkg -r rawtree > /dev/null
installed=
! is_installed || fail "dpkg -r left rawtree installed"
for file in /usr/bin/rawtree /usr/share/man/man1/rawtree.1.gz /usr/share/doc/rawtree; do
  [ ! -e "$file" ] || fail "dpkg -r left $file"
done
hash -r
[ "$(command -v rawtree || true)" != /usr/bin/rawtree ] || fail "rawtree is still on PATH"
! man -w rawtree > /dev/null 2>&1 || fail "man still finds rawtree: $(man -w rawtree)"
echo "package installed, checked and removed"

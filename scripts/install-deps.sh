#!/usr/bin/env bash
# Installs the Debian packages that building and testing rawtree need,
# skipping those already installed. Usage: install-deps.sh [build|package|bench|test]
# (package: building, installing and checking the Debian package; bench: bench/run.sh;
# test: all).
set -euo pipefail

build_packages=(cmake ninja-build g++ libgtest-dev ntfs-3g ntfs-3g-dev)
test_packages=(sleuthkit clang libclang-rt-14-dev libbenchmark-dev gzip g++-mingw-w64-x86-64 wine64)
# dpkg-shlibdeps computes the package's Depends; man-db and groff check the page;
# fdisk and mount make and open the whole-disk image of the manual's examples.
package_packages=(dpkg-dev gzip man-db groff-base fdisk mount)
# bench/run.sh: the peers (fls; ntfsls comes with ntfs-3g; fsntfsinfo), strace to record
# rawtree's reads for their replay, gnuplot for the plot (ntfs-3g-dev, above, for the floor's index blocks).
bench_packages=(sleuthkit libfsntfs-utils strace gnuplot-nox)

packages=("${build_packages[@]}")
case "${1:-test}" in
  build) ;;
  package) packages+=("${package_packages[@]}") ;;
  bench) packages+=("${bench_packages[@]}") ;;
  test) packages+=("${test_packages[@]}" "${package_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: $0 [build|package|bench|test]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

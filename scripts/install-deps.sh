#!/usr/bin/env bash
# Installs the Debian packages that building and testing rawtree need,
# skipping those already installed. Usage: install-deps.sh [build|package|bench|disk-model|test]
# (package: building, installing and checking the Debian package; bench: bench/run.sh;
# disk-model: bench/run.sh with DISK_MODEL, which traces rawtree.exe under wine; test: all).
set -euo pipefail

# pkg-config finds libntfs-3g for the volume builder (and fuse3 for the bad-sector test),
# and the libraries through which rawtree reads each container form (a build without
# one reads none of its form): libewf (E01), libvmdk with libbfio (VMDK), libvhdi (VHD,
# VHDX), libqcow (qcow2), afflib (AFF); afflib's pkg-config file requires openssl's
# (libssl-dev), without which pkg-config does not find afflib and the build reads no AFF.
# ntfs-3g's mkntfs makes the demo's volume; its FUSE mount makes the names with control
# characters of the crafted-names tests. These are all that scripts/demo.sh installs.
build_packages=(cmake ninja-build g++ ntfs-3g ntfs-3g-dev pkg-config libewf-dev
  libvmdk-dev libbfio-dev libvhdi-dev libqcow-dev libafflib-dev libssl-dev)
# The Windows build: mingw-w64 (windres, from its binutils, compiles and reads the
# version resource), groff-base renders the manual page for the zip, unzip opens
# the zip, wine64 runs rawtree.exe. fuse3 and libfuse3-dev: the bad-sector test's
# file system. The whole-disk tests partition images with fdisk (sfdisk, fdisk)
# and gdisk (sgdisk), put FAT (dosfstools) and ext4 (e2fsprogs) in them, make a
# qcow2 image (qemu-utils), unpack xz-utils' Debian forensics sample disk
# (forensics-samples-ntfs), and run rawtree as nobody (setpriv, util-linux).
# ewf-tools (ewfacquire) makes the E01 images of the EWF test and the fuzzer's
# container seeds; llvm-14 (llvm-profdata, llvm-cov) reads fuzz/coverage.sh's profile.
# The image-forms test makes its images with the tools examiners use: coreutils'
# split, qemu-utils' qemu-img and qemu-io, afflib-tools' affconvert, ewf-tools' ewfacquire.
# libgtest-dev: the tests' GoogleTest (the demo builds without the tests).
test_packages=(libgtest-dev sleuthkit clang libclang-rt-14-dev llvm-14 libbenchmark-dev gzip
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 groff-base unzip wine64
  fuse3 libfuse3-dev fdisk gdisk dosfstools e2fsprogs qemu-utils xz-utils
  forensics-samples-ntfs util-linux ewf-tools afflib-tools coreutils)
# dpkg-shlibdeps computes the package's Depends; man-db and groff check the page;
# fdisk and mount make and open the whole-disk image of the manual's examples;
# lintian checks the package against Debian's policy; ewfacquire (ewf-tools) makes the
# E01 that the installed rawtree lists.
package_packages=(dpkg-dev gzip man-db groff-base fdisk mount lintian ewf-tools)
# bench/run.sh: the peers (fls; ntfsls comes with ntfs-3g; fsntfsinfo), strace to record
# rawtree's reads for their replay, gnuplot for the plot (ntfs-3g-dev, above, for the floor's index blocks);
# bench/ewf.sh: ewfacquire (ewf-tools) for the E01 images; bench/forms.sh: the disk's
# partition table (fdisk), its images in every form (qemu-utils, afflib-tools, coreutils' split);
# bench/run.sh's CORES: taskset (util-linux); perf (linux-perf) for the stage table's
# scheduling and off-CPU profiles (bench/README, the cores).
bench_packages=(sleuthkit libfsntfs-utils strace gnuplot-nox ewf-tools fdisk qemu-utils afflib-tools coreutils
                util-linux linux-perf)

packages=("${build_packages[@]}")
case "${1:-test}" in
  build) ;;
  package) packages+=("${package_packages[@]}") ;;
  bench) packages+=("${bench_packages[@]}") ;;
  disk-model) packages+=("${bench_packages[@]}" g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64) ;;
  test) packages+=("${test_packages[@]}" "${package_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: $0 [build|package|bench|disk-model|test]" >&2; exit 2 ;;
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

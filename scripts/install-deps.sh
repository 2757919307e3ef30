#!/usr/bin/env bash
# Installs the Debian packages that building and testing rawtree need,
# skipping those already installed. Usage: install-deps.sh [build|test]
set -euo pipefail

build_packages=(cmake ninja-build g++ libgtest-dev ntfs-3g ntfs-3g-dev)
test_packages=(sleuthkit clang libclang-rt-14-dev libbenchmark-dev gzip g++-mingw-w64-x86-64 wine64)

packages=("${build_packages[@]}")
[ "${1:-test}" = test ] && packages+=("${test_packages[@]}")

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

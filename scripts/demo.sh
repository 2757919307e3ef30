#!/usr/bin/env bash
# Builds rawtree, makes a small NTFS volume with mkntfs and libntfs-3g, and
# lists it. The volume and its link stay in build/demo for a second look.
set -euo pipefail
cd "$(dirname "$0")/.."
stage() { echo "== demo: $* ($(date -u +%T))"; }

stage "packages"
bash scripts/install-deps.sh build
# The tests are left out: their GoogleTest and peer tools are not the demo's.
stage "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAWTREE_TESTS=OFF -DRAWTREE_VOLUME_BUILDER=ON > /dev/null
cmake --build build --target rawtree ntfs_populate

demo=build/demo
mkdir -p "$demo"
rm -f "$demo/demo.img"
truncate -s 32M "$demo/demo.img"
# mkntfs warns that an image file has no disk geometry; only a failure matters here.
mkntfs=$(command -v mkntfs || echo /usr/sbin/mkntfs)
if ! log=$("$mkntfs" -F -q -T -c 4096 -s 512 "$demo/demo.img" 2>&1); then echo "$log" >&2; exit 1; fi
build/tests/volume_builder/ntfs_populate "$demo/demo.img" demo
ln -sfn demo.img "$demo/\\\\.\\H:"
stage "listing"
cd "$demo" && ../rawtree

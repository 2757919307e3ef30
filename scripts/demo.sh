#!/usr/bin/env bash
# Builds rawtree, makes a small NTFS volume with mkntfs and libntfs-3g, and
# lists it. The volume and its link stay in build/demo for a second look.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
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
cd "$demo" && ../rawtree

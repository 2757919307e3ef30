#!/usr/bin/env bash
# make_volume.sh IMAGE SIZE_MIB CLUSTER SECTOR PROFILE [SEED]
#
# Makes a test NTFS image: a sparse file of SIZE_MIB MiB, formatted with
# `mkntfs -F -q -T -c CLUSTER -s SECTOR` (fixed time stamps), then filled by
# ntfs_populate with PROFILE (demo, mixed, fragmented-mft,
# mft-attribute-list) and SEED (default 1).
#
# ntfs_populate is taken from $NTFS_POPULATE if set, else from this script's
# folder, else from PATH. Set NTFS_POPULATE_MANIFEST to a file name to get the
# list of names made (see ntfs_populate.cpp). ntfs_populate's one-line summary
# goes to stderr. On any failure the image is removed and the status is non-zero,
# so a half-built image is never left behind.
set -euo pipefail

if [ $# -lt 5 ] || [ $# -gt 6 ]; then
    echo "usage: $0 IMAGE SIZE_MIB CLUSTER SECTOR PROFILE [SEED]" >&2
    exit 2
fi
image=$1 size_mib=$2 cluster=$3 sector=$4 profile=$5 seed=${6:-1}

populate=${NTFS_POPULATE:-}
if [ -z "$populate" ]; then
    here=$(cd "$(dirname "$0")" && pwd)
    if [ -x "$here/ntfs_populate" ]; then
        populate=$here/ntfs_populate
    else
        populate=$(command -v ntfs_populate || true)
    fi
fi
if [ -z "$populate" ] || [ ! -x "$populate" ]; then
    echo "$0: ntfs_populate not found: set NTFS_POPULATE to its path" >&2
    exit 2
fi
mkntfs=$(command -v mkntfs || echo /usr/sbin/mkntfs)

trap 'rm -f -- "$image"' ERR

rm -f -- "$image"
truncate -s "${size_mib}M" -- "$image"
# mkntfs talks about boot geometry even with -q; show that only if it fails.
if ! out=$("$mkntfs" -F -q -T -c "$cluster" -s "$sector" "$image" 2>&1); then
    echo "$out" >&2
    echo "$0: mkntfs failed" >&2
    rm -f -- "$image"
    exit 1
fi
manifest=()
if [ -n "${NTFS_POPULATE_MANIFEST:-}" ]; then
    manifest=(--manifest "$NTFS_POPULATE_MANIFEST")
fi
"$populate" "${manifest[@]}" "$image" "$profile" "$seed"

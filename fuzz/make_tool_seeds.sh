#!/usr/bin/env bash
# Adds to a seed folder that fuzz_make_seeds filled the images that the real
# tools make of its volumes and disks, so that the fuzzer starts inside the
# media layer's readers: E01 images by ewfacquire (uncompressed, compressed,
# of a volume and of a disk, and one cut short), a disk image cut inside its
# partitions, the disk in the containers qemu-img and affconvert write, and
# the file systems that mkfs writes, which the signatures tell apart. A tool
# that is missing adds nothing.
#
# Usage: fuzz/make_tool_seeds.sh SEEDS
set -euo pipefail
seeds=$1
volume=$seeds/c4096-usa-mftlist.img
disk=$seeds/disk-mbr-ebr.img
[ -f "$volume" ] && [ -f "$disk" ] || { echo "$0: run fuzz_make_seeds into $seeds first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/rawtree-seeds.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Chunks of 16 sectors: a seed of 48 KiB holds several, for the chunk cache.
if command -v ewfacquire > /dev/null; then
  acquire() {  # compression, source, seed name
    ewfacquire -u -q -f encase6 -c "$1" -S 1048576 -b 16 -t "$work/e" "$2" > /dev/null 2>&1
    mv "$work/e.E01" "$seeds/$3"
  }
  acquire none "$volume" ewf-none-volume.img
  acquire fast "$volume" ewf-fast-volume.img
  acquire fast "$disk" ewf-fast-disk.img
  # Two segments of a larger image, one after the other in one seed: the
  # fuzz target writes them as the set's image.E01 and image.E02.
  cp "$volume" "$work/padded" && truncate -s 1536K "$work/padded"
  ewfacquire -u -q -f encase6 -c none -S 1048576 -b 16 -t "$work/set" "$work/padded" > /dev/null 2>&1
  cat "$work/set.E01" "$work/set.E02" > "$seeds/ewf-none-two-segments.img"
  # The same with a segment missing between them (the signature alone).
  { cat "$work/set.E01"; printf 'EVF\x09\x0d\x0a\xff\x00'; cat "$work/set.E02"; } > "$seeds/ewf-none-middle-missing.img"
  # Its sections end early: the chunks whose table is lost read as bad sectors.
  head -c "$(($(stat -c %s "$seeds/ewf-none-volume.img") / 2))" "$seeds/ewf-none-volume.img" \
    > "$seeds/ewf-none-volume-cut.img"
fi
# A disk cut inside its logical partitions: they run past the image's end.
head -c "$(($(stat -c %s "$disk") * 3 / 4))" "$disk" > "$seeds/disk-mbr-ebr-cut.img"

# Containers: whatever reads them, their headers are outside input.
if command -v qemu-img > /dev/null; then
  for format in vmdk vpc vhdx qcow2 vdi; do
    qemu-img convert -f raw -O "$format" "$disk" "$work/disk.$format" > /dev/null 2>&1 &&
      head -c 2097152 "$work/disk.$format" > "$seeds/container-$format.img"  # the fuzzer's longest input
  done
fi
if command -v affconvert > /dev/null; then
  (cd "$work" && cp "$disk" disk.raw && affconvert -q disk.raw > /dev/null 2>&1) &&
    mv "$work/disk.aff" "$seeds/container-aff.img"
fi
# Other file systems, in a partition and as the whole image.
mkfs=$(PATH=$PATH:/usr/sbin:/sbin command -v mkfs.ext4 || true)
[ -z "$mkfs" ] || { truncate -s 1M "$work/ext4" && "$mkfs" -q -F "$work/ext4" > /dev/null 2>&1 &&
  mv "$work/ext4" "$seeds/fs-ext4.img"; }
mkfs=$(PATH=$PATH:/usr/sbin:/sbin command -v mkfs.fat || true)
[ -z "$mkfs" ] || { truncate -s 1M "$work/fat" && "$mkfs" "$work/fat" > /dev/null 2>&1 &&
  mv "$work/fat" "$seeds/fs-fat.img"; }

# The fuzz target names segments after the input's last bytes: a disk whose
# tail ends as such names do, where the naming turns over.
for tail in EE99 eeZz EZZZ; do
  { cat "$seeds/disk-mbr-ebr-cut.img"; printf '%s' "$tail"; } > "$seeds/disk-named-$tail.img"
done

# A split image: the disk cut into four pieces at the fuzz target's piece mark,
# whole and with its third piece missing (two marks together).
mark='~PIECE~\x00'
quarter=$(($(stat -c %s "$disk") / 4 / 512 * 512))
for i in 0 1 2; do
  dd if="$disk" of="$work/p$i" bs=512 skip=$((i * quarter / 512)) count=$((quarter / 512)) status=none
done
dd if="$disk" of="$work/p3" bs=512 skip=$((3 * quarter / 512)) status=none
{ cat "$work/p0"; printf "$mark"; cat "$work/p1"; printf "$mark"; cat "$work/p2"; printf "$mark"; cat "$work/p3"; } \
  > "$seeds/split-four-pieces.img"
{ cat "$work/p0"; printf "$mark"; cat "$work/p1"; printf "$mark"; printf "$mark"; cat "$work/p3"; } \
  > "$seeds/split-third-missing.img"

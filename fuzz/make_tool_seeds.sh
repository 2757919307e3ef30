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
  # Tables whose entries the direct reader follows, their checksums made
  # again to match: a chunk of four bytes and the next overlapping where it
  # was, the last chunk stored inside its table, the compressed mark on
  # stored chunks, each entry naming the next chunk's place; and one whose
  # checksum fails, which libewf reads from its backup table.
  put32() {  # file offset value
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($3 & 255)) $(($3 >> 8 & 255)) $(($3 >> 16 & 255)) \
      $(($3 >> 24 & 255)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
  }
  get32() { od -An -tu4 -j "$2" -N 4 "$1" | tr -d ' '; }
  adler() {  # file offset bytes: zlib's Adler-32 of them
    local a=1 b=0 byte
    for byte in $(od -An -v -tu1 -j "$2" -N "$3" "$1"); do a=$(((a + byte) % 65521)); b=$(((b + a) % 65521)); done
    echo $((b << 16 | a))
  }
  src=$seeds/ewf-none-volume.img
  table=$(LC_ALL=C grep -obUaP 'table\x00' "$src" | head -n 1 | cut -d: -f1)
  entries=$((table + 100)) count=$(get32 "$src" $((table + 76)))
  base=$(od -An -tu8 -j $((table + 84)) -N 8 "$src" | tr -d ' ')
  hostile() {  # seed name; the changes are made to $work/h
    put32 "$work/h" $((entries + 4 * count)) "$(adler "$work/h" "$entries" $((4 * count)))"
    mv "$work/h" "$seeds/$1"
  }
  cp "$src" "$work/h" && put32 "$work/h" $((entries + 12)) $(($(get32 "$src" $((entries + 8))) + 4)) &&
    hostile ewf-table-overlapping-chunks.img
  cp "$src" "$work/h" && put32 "$work/h" $((entries + 4 * count - 4)) $((table + 90 - base)) &&
    hostile ewf-table-last-chunk-inside-it.img
  cp "$src" "$work/h" && put32 "$work/h" $((entries + 4)) $(($(get32 "$src" $((entries + 4))) | 0x80000000)) &&
    hostile ewf-table-stored-chunk-marked-compressed.img
  cp "$src" "$work/h"
  for ((i = 1; i < count - 1; i++)); do put32 "$work/h" $((entries + 4 * i)) "$(get32 "$src" $((entries + 4 * i + 4)))"; done
  cp "$work/h" "$seeds/ewf-table-entries-moved-checksum-fails.img" && hostile ewf-table-entries-moved.img
fi
# A disk cut inside its logical partitions: they run past the image's end.
head -c "$(($(stat -c %s "$disk") * 3 / 4))" "$disk" > "$seeds/disk-mbr-ebr-cut.img"

# Containers: whatever reads them, their headers are outside input. With
# fuzz_pack_seed (PACK) each is packed whole, its runs of zeros as holes and
# the files beside it (extents, backing files, parents) after it, as the fuzz
# target lays them out; without it each is cut to the fuzzer's longest input.
pack() {  # seed name, image, files beside it
  local name=$1
  shift
  if [ -n "${PACK:-}" ]; then "$PACK" "$seeds/$name" "$@"; else head -c 2097152 "$1" > "$seeds/$name"; fi
}
# Writes value big-endian in bytes bytes at offset of file.
put_be() {  # file offset bytes value
  local hex escaped="" i
  hex=$(printf '%016x' "$4")
  for ((i = 16 - 2 * $3; i < 16; i += 2)); do escaped+="\\x${hex:i:2}"; done
  printf "$escaped" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# A qcow2 image's L1 table moved to the file's end (64 KiB clusters) and
# claiming entries, with a media size of 2^63.
claim_l1() {  # image entries
  local count at moved
  count=$(od -An -tu4 --endian=big -j36 -N4 "$1" | tr -d ' ')
  at=$(od -An -tu8 --endian=big -j40 -N8 "$1" | tr -d ' ')
  moved=$((($(stat -c %s "$1") + 65535) / 65536 * 65536))
  dd if="$1" of="$1" bs=8 skip=$((at / 8)) seek=$((moved / 8)) count="$count" conv=notrunc status=none
  truncate -s $((moved + 8 * $2)) "$1"
  put_be "$1" 24 8 $((1 << 63)) && put_be "$1" 36 4 "$2" && put_be "$1" 40 8 "$moved"
}
put_le() {  # file offset bytes value
  local hex escaped="" i
  hex=$(printf '%016x' "$4")
  for ((i = 14; i >= 16 - 2 * $3; i -= 2)); do escaped+="\\x${hex:i:2}"; done
  printf "$escaped" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# A monolithic sparse VMDK's grain directory moved to the file's end and
# claiming entries, its capacity grown to match.
claim_gd() {  # image entries
  local grain per capacity at had moved
  grain=$(od -An -tu8 -j20 -N8 "$1" | tr -d ' ') per=$(od -An -tu4 -j44 -N4 "$1" | tr -d ' ')
  capacity=$(od -An -tu8 -j12 -N8 "$1" | tr -d ' ') at=$(od -An -tu8 -j56 -N8 "$1" | tr -d ' ')
  had=$(((capacity + grain * per - 1) / (grain * per))) moved=$((($(stat -c %s "$1") + 511) / 512 + 8))
  dd if="$1" of="$1" bs=4 skip=$((at * 128)) seek=$((moved * 128)) count="$had" conv=notrunc status=none
  truncate -s $((moved * 512 + 4 * $2)) "$1"
  put_le "$1" 12 8 $(($2 * grain * per)) && put_le "$1" 48 8 "$moved" && put_le "$1" 56 8 "$moved"
}
if command -v qemu-img > /dev/null; then
  convert() {  # seed name, qemu-img options, image file
    qemu-img convert -q -f raw "$2" "$disk" "$work/$3" && pack "$1" "$work/$3"
  }
  for format in vmdk vpc vhdx qcow2 vdi; do
    convert "container-$format.img" "-O$format" "disk.$format" < /dev/null > /dev/null 2>&1 || true
  done
  (cd "$work" && cp "$disk" disk.raw &&
    qemu-img convert -q -f raw -O vpc -o subformat=fixed disk.raw fixed.vhd && pack container-vpc-fixed.img fixed.vhd &&
    qemu-img convert -q -f raw -O vmdk -o subformat=streamOptimized disk.raw stream.vmdk &&
    pack container-vmdk-stream.img stream.vmdk &&
    qemu-img convert -q -f raw -c -O qcow2 disk.raw compressed.qcow2 && pack container-qcow2-compressed.img compressed.qcow2 &&
    qemu-img convert -q -f raw -O qcow disk.raw v1.qcow && pack container-qcow.img v1.qcow &&
    # A descriptor and the extents it names, beside it.
    qemu-img convert -q -f raw -O vmdk -o subformat=monolithicFlat disk.raw flat.vmdk &&
    pack container-vmdk-flat.img flat.vmdk flat-flat.vmdk &&
    qemu-img convert -q -f raw -O vmdk -o subformat=twoGbMaxExtentSparse disk.raw split.vmdk &&
    pack container-vmdk-extents.img split.vmdk split-s001.vmdk &&
    # Children over a parent beside them, which wrote a sector of their own.
    # The qcow2 child is larger than its backing file, which ends inside a
    # cluster: what lies past the backing file's end reads as zeros.
    qemu-img convert -q -f raw -O qcow2 disk.raw base.qcow2 &&
    qemu-img create -q -f qcow2 -F qcow2 -b base.qcow2 child.qcow2 1M &&
    qemu-io -c 'write -P 90 28672 512' child.qcow2 > /dev/null && pack container-qcow2-child.img child.qcow2 base.qcow2 &&
    qemu-img convert -q -f raw -O vmdk disk.raw base.vmdk &&
    qemu-img create -q -f vmdk -F vmdk -b base.vmdk child.vmdk &&
    qemu-io -c 'write -P 90 28672 512' child.vmdk > /dev/null && pack container-vmdk-child.img child.vmdk base.vmdk &&
    qemu-img convert -q -f raw -O vpc disk.raw base.vhd && qemu-img convert -q -f raw -O vpc disk.raw child.vhd &&
    qemu-io -f vpc -c 'write -P 90 28672 512' child.vhd > /dev/null &&
    { [ -z "${PACK:-}" ] || "$PACK" --vhd-child "$seeds/container-vhd-child.img" child.vhd base.vhd; } &&
    # Backing files that name no file, and the image itself (the fuzz target
    # writes it as image.001).
    qemu-img create -q -f qcow2 -u -F qcow2 -b .. dotdot.qcow2 1M && pack container-qcow2-backing-dotdot.img dotdot.qcow2 &&
    qemu-img create -q -f qcow2 -u -F qcow2 -b image.001 loop.qcow2 1M && pack container-qcow2-backing-loop.img loop.qcow2 &&
    # A backing file's name that is no UTF-8, which libqcow cannot give.
    qemu-img create -q -f qcow2 -u -F qcow2 -b abcd badname.qcow2 1M &&
    printf '\377\376\300\200' | dd of=badname.qcow2 bs=1 conv=notrunc status=none \
      seek="$(od -An -tu8 --endian=big -j8 -N8 badname.qcow2 | tr -d ' ')" &&
    pack container-qcow2-backing-name-not-utf8.img badname.qcow2 &&
    # A descriptor of each VMDK type that libvmdk names, over the flat or
    # the sparse extent; one whose extent is missing; a child whose parent
    # was written again since (its content identifier differs).
    for type in twoGbMaxExtentFlat:FLAT vmfs:VMFS vmfsPreallocated:VMFS vmfsEagerZeroedThick:VMFS; do
      sed -e "s/createType=\"monolithicFlat\"/createType=\"${type%:*}\"/" -e "s/ FLAT \"/ ${type#*:} \"/" flat.vmdk \
        > "type-${type%:*}.vmdk" && pack "container-vmdk-${type%:*}.img" "type-${type%:*}.vmdk" flat-flat.vmdk
    done &&
    for type in vmfsSparse vmfsThin; do
      sed -e "s/createType=\"twoGbMaxExtentSparse\"/createType=\"$type\"/" -e 's/ SPARSE "/ VMFSSPARSE "/' split.vmdk \
        > "type-$type.vmdk" && pack "container-vmdk-$type.img" "type-$type.vmdk" split-s001.vmdk
    done &&
    pack container-vmdk-extent-missing.img flat.vmdk &&
    { sed -n '1,4p' flat.vmdk | sed 's/parentCID=ffffffff/parentCID=12345678/'
      printf 'parentFileNameHint="%s"\n' "$(head -c 70000 /dev/zero | tr '\0' x)"; sed -n '5,$p' flat.vmdk; } > long.vmdk &&
    pack container-vmdk-parent-name-too-long.img long.vmdk flat-flat.vmdk &&
    # A dynamic VHD whose first block is sparse, and one whose first block
    # lies past the file's end (its block table follows the header).
    cp base.vhd sparse.vhd && printf '\377\377\377\377' | dd of=sparse.vhd bs=1 seek=1536 conv=notrunc status=none &&
    pack container-vpc-sparse-block.img sparse.vhd &&
    cp base.vhd past.vhd && printf '\177\377\377\377' | dd of=past.vhd bs=1 seek=1536 conv=notrunc status=none &&
    pack container-vpc-block-past-the-file.img past.vhd &&
    mkdir stale && qemu-img convert -q -f raw -O vmdk disk.raw stale/base.vmdk &&
    pack container-vmdk-child-stale-parent.img child.vmdk stale/base.vmdk &&
    # A qcow2 child over a raw backing file, which libqcow does not read;
    # a qcow2 header cut short; one compressed with zstd.
    qemu-img create -q -f qcow2 -F raw -b disk.raw rawchild.qcow2 && pack container-qcow2-raw-backing.img rawchild.qcow2 disk.raw &&
    head -c 64 base.qcow2 > short.qcow2 && pack container-qcow2-header-cut.img short.qcow2 &&
    { qemu-img convert -q -f raw -c -O qcow2 -o compression_type=zstd disk.raw zstd.qcow2 &&
      pack container-qcow2-zstd.img zstd.qcow2 || true; } &&
    # L1 tables that claim millions of entries, empty past the ones the image
    # had, in a sparse stretch at the file's end, and a media size of 2^63:
    # qemu's largest table (32 MiB), and one past it.
    for entries in 4194304 16777216; do
      cp compressed.qcow2 "l1-$entries.qcow2" && claim_l1 "l1-$entries.qcow2" "$entries" &&
        pack "container-qcow2-l1-$entries.img" "l1-$entries.qcow2"
    done &&
    # Grain directories of 2^12 entries (a disk of 128 GiB) and 2^24, most of them empty.
    for entries in 4096 16777216; do
      qemu-img convert -q -f raw -O vmdk disk.raw "gd-$entries.vmdk" && claim_gd "gd-$entries.vmdk" "$entries" &&
        pack "container-vmdk-directory-$entries.img" "gd-$entries.vmdk"
    done &&
    # A chain of backing files 33 deep, with no loop; and one 32 deep.
    qemu-img create -q -f qcow2 ch0.qcow2 1M && qemu-io -c 'write -P 7 0 512' ch0.qcow2 > /dev/null &&
    for i in $(seq 1 33); do qemu-img create -q -f qcow2 -F qcow2 -b "ch$((i - 1)).qcow2" "ch$i.qcow2"; done &&
    pack container-qcow2-chain-33.img ch33.qcow2 $(for i in $(seq 32 -1 0); do echo "ch$i.qcow2"; done) &&
    pack container-qcow2-chain-32.img ch32.qcow2 $(for i in $(seq 31 -1 0); do echo "ch$i.qcow2"; done) &&
    # Images larger than the pool's slices, so that their forward reads are
    # read ahead, and served from what was read ahead.
    cp disk.raw large.raw && truncate -s 8M large.raw &&
    qemu-img convert -q -f raw -c -O qcow2 large.raw large.qcow2 && pack container-qcow2-compressed-8m.img large.qcow2 &&
    qemu-img convert -q -f raw -O vmdk -o subformat=streamOptimized large.raw large.vmdk &&
    pack container-vmdk-stream-8m.img large.vmdk &&
    { ! command -v affconvert > /dev/null || { affconvert -q large.raw && pack container-aff-8m.img large.aff &&
      # Pages of 64 KiB, compressed and stored: the page cache and its helpers.
      cp large.raw pages.raw && affconvert -q -s 64k pages.raw && pack container-aff-pages.img pages.aff &&
      cp large.raw stored.raw && affconvert -q -x -s 64k stored.raw && pack container-aff-pages-stored.img stored.aff &&
      # Page sizes that afflib would allocate in every open file: 4 GiB, 2 GiB, 64 MiB and one past it.
      for size in 4294967295 2147483647 67108864 67108865; do
        cp pages.aff "pagesize-$size.aff" &&
          put_be "pagesize-$size.aff" $(($(LC_ALL=C grep -obUa pagesize pages.aff | head -n 1 | cut -d: -f1) - 4)) 4 "$size" &&
          pack "container-aff-pagesize-$size.img" "pagesize-$size.aff"
      done; }; }
  ) > /dev/null 2>&1 || echo "$0: qemu-img did not make every container seed" >&2
fi
if command -v affconvert > /dev/null; then
  (cd "$work" && cp "$disk" disk.raw && affconvert -q disk.raw > /dev/null 2>&1) &&
    mv "$work/disk.aff" "$seeds/container-aff.img"
fi
# Containers inside containers: a qcow2 image whose disk is another
# container's signature, which rawtree names and does not open.
if command -v qemu-img > /dev/null; then
  for set in "$seeds"/disk-mbr-containers-*.img; do
    [ -f "$set" ] || continue
    for slot in 0 1 2 3; do
      dd if="$set" of="$work/inner.raw" bs=512 skip=$((1 + 129 * slot)) count=129 status=none &&
        qemu-img convert -q -f raw -O qcow2 "$work/inner.raw" "$work/inner.qcow2" &&
        pack "nested-$(basename "$set" .img)-$slot.img" "$work/inner.qcow2"
    done
  done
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

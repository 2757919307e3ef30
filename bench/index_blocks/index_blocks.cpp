// The bytes a listing must read, for bench/run.sh's floor, found through
// libntfs-3g and not through rawtree's own walk.
//
//   index_blocks IMAGE MFT_OUT INDEX_OUT
//
// Writes to MFT_OUT the boot sector, then the $MFT's unnamed $DATA up to its
// initialized size, run by run in the $MFT's own order (runs that touch
// joined). Walks the directories reachable from the root (every entry that
// names a directory), and writes to INDEX_OUT the bytes of every $I30 index
// block that a directory's $BITMAP marks in use, sorted by volume offset, each
// maximal contiguous stretch as one entry. Both hold (offset, length) pairs of
// native 64-bit integers; floor_reads cuts them into pieces. Prints one line:
//   records_in_use=N directories=N index_blocks=N index_bytes=N stretches=N
// where records_in_use counts the bits set in the $MFT's own $BITMAP.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <unordered_set>
#include <vector>

#include <stdarg.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/volume.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/index.h>
}

namespace {

struct Read {
    std::uint64_t offset;
    std::uint64_t length;
};

[[noreturn]] void fail(const char* what, std::uint64_t record)
{
    std::fprintf(stderr, "index_blocks: %s (record %llu)\n", what, static_cast<unsigned long long>(record));
    std::exit(1);
}

struct Children {
    std::uint64_t self;
    std::vector<std::uint64_t> directories;
};

int collect(void* context, const ntfschar*, const int, const int name_type, const s64, const MFT_REF mref,
            const unsigned dt_type)
{
    auto* children = static_cast<Children*>(context);
    const std::uint64_t record = MREF(mref);
    // A short name repeats its long one; "." and ".." lead back.
    if (dt_type == NTFS_DT_DIR && name_type != FILE_NAME_DOS && record != children->self)
        children->directories.push_back(record);
    return 0;
}

// The byte pieces of DIRECTORY's in-use index blocks, one per cluster run they touch.
void index_pieces(ntfs_volume* vol, ntfs_inode* ni, std::vector<Read>& pieces, std::uint64_t& blocks)
{
    const std::uint64_t record = ni->mft_no;
    s64 root_size = 0;
    auto* root = static_cast<INDEX_ROOT*>(ntfs_attr_readall(ni, AT_INDEX_ROOT, NTFS_INDEX_I30, 4, &root_size));
    if (root == nullptr)
        fail("no $I30 $INDEX_ROOT", record);
    const std::uint64_t block_size = le32_to_cpu(root->index_block_size);
    std::free(root);
    ntfs_attr* na = ntfs_attr_open(ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4);
    if (na == nullptr)
        return;  // all of its entries fit in the record
    if (ntfs_attr_map_whole_runlist(na) != 0)
        fail("cannot map the $INDEX_ALLOCATION", record);
    s64 bitmap_size = 0;
    auto* bitmap = static_cast<std::uint8_t*>(ntfs_attr_readall(ni, AT_BITMAP, NTFS_INDEX_I30, 4, &bitmap_size));
    if (bitmap == nullptr)
        fail("no $I30 $BITMAP", record);
    const std::uint64_t cluster = vol->cluster_size;
    const std::uint64_t count = static_cast<std::uint64_t>(na->allocated_size) / block_size;
    for (std::uint64_t block = 0; block < count && block / 8 < static_cast<std::uint64_t>(bitmap_size); ++block) {
        if ((bitmap[block / 8] >> (block % 8) & 1) == 0)
            continue;
        ++blocks;
        for (std::uint64_t at = block * block_size, end = at + block_size; at < end;) {
            const LCN lcn = ntfs_rl_vcn_to_lcn(na->rl, static_cast<VCN>(at / cluster));
            if (lcn < 0)
                fail("an in-use index block in a hole", record);
            const std::uint64_t length = (std::min)(end - at, cluster - at % cluster);
            pieces.push_back({static_cast<std::uint64_t>(lcn) * cluster + at % cluster, length});
            at += length;
        }
    }
    std::free(bitmap);
    ntfs_attr_close(na);
}

std::uint64_t records_in_use(ntfs_volume* vol)
{
    const std::uint64_t records = static_cast<std::uint64_t>(vol->mft_na->initialized_size) / vol->mft_record_size;
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(vol->mftbmp_na->data_size));
    if (ntfs_attr_pread(vol->mftbmp_na, 0, static_cast<s64>(bits.size()), bits.data()) != static_cast<s64>(bits.size()))
        fail("cannot read the $MFT's $BITMAP", 0);
    std::uint64_t in_use = 0;
    for (std::uint64_t r = 0; r < records && r / 8 < bits.size(); ++r)
        in_use += bits[r / 8] >> (r % 8) & 1;
    return in_use;
}

// The boot sector, then the $MFT's bytes up to its initialized size, in the
// order of its runs.
std::vector<Read> mft_stretches(ntfs_volume* vol)
{
    if (ntfs_attr_map_whole_runlist(vol->mft_na) != 0)
        fail("cannot map the $MFT's run list", 0);
    std::vector<Read> stretches{{0, vol->sector_size}};
    std::uint64_t left = static_cast<std::uint64_t>(vol->mft_na->initialized_size);
    for (const runlist_element* run = vol->mft_na->rl; run->length != 0 && left > 0; ++run) {
        const std::uint64_t bytes = (std::min)(left, static_cast<std::uint64_t>(run->length) * vol->cluster_size);
        left -= bytes;
        if (run->lcn < 0)
            continue;
        const std::uint64_t at = static_cast<std::uint64_t>(run->lcn) * vol->cluster_size;
        if (stretches.back().offset + stretches.back().length == at)
            stretches.back().length += bytes;
        else
            stretches.push_back({at, bytes});
    }
    return stretches;
}

void write_reads(const char* path, const std::vector<Read>& reads)
{
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr || std::fwrite(reads.data(), sizeof(Read), reads.size(), out) != reads.size() ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "index_blocks: cannot write %s\n", path);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: index_blocks IMAGE MFT_OUT INDEX_OUT\n");
        return 2;
    }
    ntfs_volume* vol = ntfs_mount(argv[1], NTFS_MNT_RDONLY);
    if (vol == nullptr) {
        std::perror("index_blocks: ntfs_mount");
        return 1;
    }
    std::vector<Read> pieces;
    std::uint64_t blocks = 0;
    std::uint64_t directories = 0;
    std::unordered_set<std::uint64_t> seen{FILE_root};
    std::deque<std::uint64_t> pending{FILE_root};
    while (!pending.empty()) {
        const std::uint64_t record = pending.front();
        pending.pop_front();
        ntfs_inode* ni = ntfs_inode_open(vol, record);
        if (ni == nullptr)
            fail("cannot open the directory", record);
        ++directories;
        index_pieces(vol, ni, pieces, blocks);
        Children children{record, {}};
        s64 pos = 0;
        if (ntfs_readdir(ni, &pos, &children, collect) != 0)
            fail("cannot read the directory", record);
        ntfs_inode_close(ni);
        for (const std::uint64_t child : children.directories) {
            if (seen.insert(child).second)
                pending.push_back(child);
        }
    }
    const std::uint64_t in_use = records_in_use(vol);
    write_reads(argv[2], mft_stretches(vol));
    ntfs_umount(vol, FALSE);

    std::sort(pieces.begin(), pieces.end(), [](const Read& a, const Read& b) { return a.offset < b.offset; });
    std::vector<Read> reads;
    std::uint64_t bytes = 0;
    for (const Read& piece : pieces) {
        bytes += piece.length;
        if (!reads.empty() && reads.back().offset + reads.back().length == piece.offset)
            reads.back().length += piece.length;
        else
            reads.push_back(piece);
    }
    write_reads(argv[3], reads);
    std::printf("records_in_use=%llu directories=%llu index_blocks=%llu index_bytes=%llu stretches=%zu\n",
                static_cast<unsigned long long>(in_use), static_cast<unsigned long long>(directories),
                static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(bytes), reads.size());
    return 0;
}

/*
 * Turns each volume operation into libntfs-3g calls: a method opens the inodes it needs by file
 * reference, does its one job and closes them before it returns. Small owning wrappers close
 * inodes and attributes when an exception cuts a method short, while methods that change the
 * volume close their inodes explicitly, so that a failed close is reported too. Failures end up as
 * NtfsError, mostly with the text of errno. The methods share only the mounted volume pointer,
 * which unmounting clears, so no other operation may follow that.
 */
#include "ntfs_volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    // Read errno before the calls below, which could change it.
    const int err = errno;
    throw NtfsError(what + ": " + (err ? std::strerror(err) : "unknown error"));
}

std::string ref_text(std::uint64_t ref) { return "record " + std::to_string(MREF(ref)); }

// Name in the byte order NTFS stores.
std::vector<ntfschar> to_ntfs_name(const std::u16string& name)
{
    // The upper limit also protects the callers that cast the size to u8: 256 units would become a
    // length of 0.
    if (name.empty() || name.size() > 255)
        throw NtfsError("name length out of range");
    std::vector<ntfschar> out;
    out.reserve(name.size());
    for (const char16_t u : name)
        out.push_back(cpu_to_le16(static_cast<u16>(u)));
    return out;
}

// An open inode, closed when it goes out of scope unless closed (and checked) before.
class Inode {
public:
    Inode(ntfs_volume* vol, std::uint64_t ref) : ni_(ntfs_inode_open(vol, ref))
    {
        if (!ni_)
            fail("opening " + ref_text(ref));
    }
    // Takes ownership of an inode that is already open; the caller has checked it for null.
    explicit Inode(ntfs_inode* ni) : ni_(ni) {}
    ~Inode()
    {
        if (ni_)
            ntfs_inode_close(ni_);
    }
    Inode(const Inode&) = delete;
    Inode& operator=(const Inode&) = delete;

    ntfs_inode* get() const { return ni_; }
    std::uint64_t ref() const { return MK_MREF(ni_->mft_no, le16_to_cpu(ni_->mrec->sequence_number)); }

    // For calls that close the inode themselves.
    ntfs_inode* release()
    {
        ntfs_inode* ni = ni_;
        ni_ = nullptr;
        return ni;
    }
    void close()
    {
        // The reference is read from the open inode, so it must be taken before release() empties
        // the wrapper. Since release() runs before the result is known, the destructor does not
        // close the inode a second time when fail() throws.
        const std::uint64_t r = ref();
        if (ntfs_inode_close(release()))
            fail("closing " + ref_text(r));
    }
    // Closes a file whose parent DIR is open, so the library updates the name there.
    void close_in(const Inode& dir)
    {
        const std::uint64_t r = ref();
        if (ntfs_inode_close_in_dir(release(), dir.get()))
            fail("closing " + ref_text(r));
    }

private:
    ntfs_inode* ni_;
};

// An open attribute, closed when it goes out of scope.
class Attr {
public:
    // Does not throw when the open fails, because a missing attribute can be a normal answer, as
    // in index_runs(). Callers must test the object before they use get().
    Attr(ntfs_inode* ni, ATTR_TYPES type, ntfschar* name, u32 name_len) : na_(ntfs_attr_open(ni, type, name, name_len))
    {
    }
    ~Attr()
    {
        if (na_)
            ntfs_attr_close(na_);
    }
    Attr(const Attr&) = delete;
    Attr& operator=(const Attr&) = delete;

    ntfs_attr* get() const { return na_; }
    explicit operator bool() const { return na_ != nullptr; }

private:
    ntfs_attr* na_;
};

// Readable filler: the same line over and over, starting at OFFSET within it.
void fill_content(std::vector<char>& buf, std::int64_t offset, std::uint64_t tag)
{
    const std::string line = "rawtree test volume data, file tag " + std::to_string(tag) + "\n";
    // Starting at the offset modulo the line length lets separately written chunks join without a
    // seam. With tag 7 the line has 37 characters, so a chunk at offset 65536 starts at position
    // 9.
    std::size_t pos = static_cast<std::size_t>(offset) % line.size();
    for (char& c : buf) {
        c = line[pos];
        pos = (pos + 1) % line.size();
    }
}

// The whole run list of an open attribute.
std::vector<Run> whole_runlist(ntfs_attr* na, const std::string& what)
{
    std::vector<Run> runs;
    // A resident attribute keeps its value inside the file record and has no clusters, so the
    // result is empty.
    if (!NAttrNonResident(na))
        return runs;
    if (ntfs_attr_map_whole_runlist(na))
        fail("mapping the run list of " + what);
    // An element of length 0 ends the library's run list. Holes are kept, with their negative lcn,
    // and callers that care must filter them.
    for (const runlist_element* rl = na->rl; rl && rl->length; ++rl)
        runs.push_back(Run{rl->vcn, rl->lcn, rl->length});
    return runs;
}

}  // namespace

NtfsVolume::NtfsVolume(const std::string& image, bool read_only) : image_(image)
{
    vol_ = ntfs_mount(image.c_str(), read_only ? NTFS_MNT_RDONLY : NTFS_MNT_NONE);
    if (!vol_)
        fail("mounting " + image + " with libntfs-3g");
}

NtfsVolume::~NtfsVolume()
{
    // Only reached with the volume still mounted when building failed.
    if (vol_)
        ntfs_umount(vol_, TRUE);
}

void NtfsVolume::unmount()
{
    // The member is cleared first, so the destructor does not unmount again if this fails and
    // throws.
    ntfs_volume* vol = vol_;
    vol_ = nullptr;
    if (ntfs_umount(vol, FALSE))
        fail("unmounting " + image_);
}

std::uint32_t NtfsVolume::cluster_size() const { return vol_->cluster_size; }
std::uint32_t NtfsVolume::record_size() const { return vol_->mft_record_size; }
std::uint32_t NtfsVolume::sector_size() const { return vol_->sector_size; }

std::int64_t NtfsVolume::cluster_count() const { return vol_->nr_clusters; }

std::uint64_t NtfsVolume::root_ref() { return FILE_root; }

std::uint64_t NtfsVolume::create(std::uint64_t dir, const std::u16string& name, bool directory)
{
    std::vector<ntfschar> uname = to_ntfs_name(name);
    Inode parent(vol_, dir);
    ntfs_inode* ni = ntfs_create(parent.get(), const_cpu_to_le32(0), uname.data(), static_cast<u8>(uname.size()),
                                 directory ? S_IFDIR : S_IFREG);
    if (!ni)
        fail(std::string("creating a ") + (directory ? "directory" : "file") + " in " + ref_text(dir));
    Inode child(ni);
    const std::uint64_t ref = child.ref();
    // The child is closed while its parent is still open, and through that same open inode, so the
    // name's update lands in the one copy of the directory that parent.close() then writes.
    child.close_in(parent);
    parent.close();
    return ref;
}

void NtfsVolume::link(std::uint64_t file, std::uint64_t dir, const std::u16string& name)
{
    std::vector<ntfschar> uname = to_ntfs_name(name);
    Inode target(vol_, file);
    Inode parent(vol_, dir);
    if (ntfs_link(target.get(), parent.get(), uname.data(), static_cast<u8>(uname.size())))
        fail("linking " + ref_text(file) + " into " + ref_text(dir));
    target.close_in(parent);
    parent.close();
}

void NtfsVolume::set_dos_name(std::uint64_t file, std::uint64_t dir, const std::string& dos_name)
{
    Inode parent(vol_, dir);
    Inode target(vol_, file);
    // ntfs_set_ntfs_dos_name closes both inodes, whatever the outcome.
    ntfs_inode* dir_ni = parent.release();
    // Both wrappers are empty before the call, so an exception from fail() below cannot close
    // either inode twice.
    ntfs_inode* ni = target.release();
    const int rc = ntfs_set_ntfs_dos_name(ni, dir_ni, dos_name.data(), dos_name.size(), 0);
    if (rc != 0) {
        if (rc < -1)
            errno = -rc;  // some failures come back as -errno, others as -1 with errno set
        fail("setting DOS name " + dos_name + " on " + ref_text(file));
    }
}

void NtfsVolume::write_data(std::uint64_t file, std::int64_t offset, std::int64_t count, std::uint64_t tag)
{
    Inode ni(vol_, file);
    {
        // The inner block ends the attribute's life before ni.close(), since an open attribute
        // refers to its inode.
        Attr data(ni.get(), AT_DATA, AT_UNNAMED, 0);
        if (!data)
            fail("opening $DATA of " + ref_text(file));
        std::vector<char> buf(64 * 1024);
        while (count > 0) {
            const std::int64_t chunk = std::min<std::int64_t>(count, static_cast<std::int64_t>(buf.size()));
            // The buffer only ever shrinks, for the tail: 150000 bytes go out as 65536, 65536 and
            // 18928.
            buf.resize(static_cast<std::size_t>(chunk));
            fill_content(buf, offset, tag);
            const s64 written = ntfs_attr_pwrite(data.get(), offset, chunk, buf.data());
            // A short write is fine, as the loop goes on from the new offset, but 0 must count as
            // failure or the loop would never end.
            if (written <= 0)
                fail("writing " + std::to_string(chunk) + " bytes at " + std::to_string(offset) + " of " +
                     ref_text(file));
            offset += written;
            count -= written;
        }
    }
    ni.close();
}

std::int64_t NtfsVolume::data_size(std::uint64_t file)
{
    Inode ni(vol_, file);
    Attr data(ni.get(), AT_DATA, AT_UNNAMED, 0);
    if (!data)
        fail("opening $DATA of " + ref_text(file));
    return data.get()->data_size;
}

std::uint64_t NtfsVolume::lookup(std::uint64_t dir, const std::u16string& name)
{
    std::vector<ntfschar> uname = to_ntfs_name(name);
    Inode parent(vol_, dir);
    const u64 found = ntfs_inode_lookup_by_name(parent.get(), uname.data(), static_cast<int>(uname.size()));
    if (found == static_cast<u64>(-1))
        fail("looking up a name in " + ref_text(dir));
    // The sequence number is dropped, so compare the result with the MREF of a reference from
    // create(), not with the whole reference.
    return MREF(found);
}

std::int64_t NtfsVolume::index_allocation_size(std::uint64_t dir)
{
    std::int64_t clusters = 0;
    for (const Run& run : index_runs(dir))
        clusters += run.length;
    return clusters * vol_->cluster_size;
}

std::vector<Run> NtfsVolume::data_runs(std::uint64_t file)
{
    Inode ni(vol_, file);
    Attr data(ni.get(), AT_DATA, AT_UNNAMED, 0);
    if (!data)
        fail("opening $DATA of " + ref_text(file));
    return whole_runlist(data.get(), "$DATA of " + ref_text(file));
}

std::vector<Run> NtfsVolume::index_runs(std::uint64_t dir)
{
    Inode ni(vol_, dir);
    // Cleared so that an ENOENT seen below comes from this open and not from an earlier call.
    errno = 0;
    Attr alloc(ni.get(), AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4);
    if (!alloc) {
        // A small directory keeps its whole index in $INDEX_ROOT and has no $INDEX_ALLOCATION,
        // which is no error.
        if (errno == ENOENT)
            return {};
        fail("opening $INDEX_ALLOCATION of " + ref_text(dir));
    }
    return whole_runlist(alloc.get(), "$INDEX_ALLOCATION of " + ref_text(dir));
}

AttrListInfo NtfsVolume::attr_list_info(std::uint64_t ref)
{
    Inode inode(vol_, ref);
    const ntfs_inode* ni = inode.get();
    AttrListInfo info;
    info.present = NInoAttrList(ni);
    if (!info.present)
        return info;
    // The list is loaded with the inode; each entry says which record holds the attribute.
    const u8* p = ni->attr_list;
    const u8* end = p + ni->attr_list_size;
    while (p + sizeof(ATTR_LIST_ENTRY) <= end) {
        const auto* entry = reinterpret_cast<const ATTR_LIST_ENTRY*>(p);
        const u16 length = le16_to_cpu(entry->length);
        // A zero length would keep the loop on the same entry for good.
        if (length == 0)
            break;
        // Only record numbers are compared. An attribute split into extents has one entry for
        // each, so a moved $INDEX_ALLOCATION extent raises all three counters, while a moved $DATA
        // extent raises only attrs_elsewhere.
        if (MREF_LE(entry->mft_reference) != ni->mft_no) {
            ++info.attrs_elsewhere;
            if (entry->type == AT_INDEX_ROOT || entry->type == AT_INDEX_ALLOCATION || entry->type == AT_BITMAP)
                ++info.index_attrs_elsewhere;
            if (entry->type == AT_INDEX_ALLOCATION)
                ++info.index_extents_elsewhere;
        }
        p += length;
    }
    return info;
}

// The $MFT's inode belongs to the mounted volume, so it is not put in an Inode, whose destructor
// would close it.
std::vector<Run> NtfsVolume::mft_runs()
{
    // A fresh look at record 0's $DATA, not the library's working copy (vol->mft_na).
    Attr data(vol_->mft_ni, AT_DATA, AT_UNNAMED, 0);
    if (!data)
        fail("opening the $MFT's $DATA");
    return whole_runlist(data.get(), "the $MFT's $DATA");
}

MftLayout NtfsVolume::mft_layout()
{
    MftLayout layout;
    const ntfs_inode* ni = vol_->mft_ni;
    layout.attr_list = NInoAttrList(ni);
    if (layout.attr_list) {
        const u8* p = ni->attr_list;
        const u8* end = p + ni->attr_list_size;
        while (p + sizeof(ATTR_LIST_ENTRY) <= end) {
            const auto* entry = reinterpret_cast<const ATTR_LIST_ENTRY*>(p);
            const u16 length = le16_to_cpu(entry->length);
            if (length == 0)
                break;
            // Named $DATA streams do not count, nor does the extent that stays in record 0 itself.
            if (entry->type == AT_DATA && entry->name_length == 0 && MREF_LE(entry->mft_reference) != FILE_MFT)
                ++layout.data_extents_elsewhere;
            p += length;
        }
    }
    for (const Run& run : mft_runs()) {
        if (run.lcn >= 0) {
            ++layout.runs;
            // Multiply before dividing, as a cluster can be smaller than a record: 8 clusters of
            // 512 bytes hold 4 records of 1024, but 512 / 1024 alone would give 0.
            layout.records += run.length * vol_->cluster_size / vol_->mft_record_size;
        }
    }
    return layout;
}

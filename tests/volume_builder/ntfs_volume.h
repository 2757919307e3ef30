// A thin layer over libntfs-3g: every call either succeeds or throws NtfsError.
//
// Inodes are opened for one operation and closed before it returns. libntfs-3g
// keeps one in-memory copy per open; opening a directory twice (for instance
// when closing a file makes the library update the file's name in a parent that
// is open elsewhere) would let one copy overwrite the other.
#pragma once

#include "ntfs_api.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class NtfsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a directory's attribute list (if any) says.
struct AttrListInfo {
    bool present = false;
    // $INDEX_ROOT, $INDEX_ALLOCATION and $BITMAP records kept in extension records.
    int index_attrs_elsewhere = 0;
    // Of those, $INDEX_ALLOCATION extents.
    int index_extents_elsewhere = 0;
    // Attributes of any kind kept in extension records.
    int attrs_elsewhere = 0;
};

// One run of an attribute's run list; lcn < 0 for a hole.
struct Run {
    std::int64_t vcn = 0;
    std::int64_t lcn = 0;
    std::int64_t length = 0;
};

// The $MFT's unnamed $DATA (record 0).
struct MftLayout {
    int runs = 0;  // runs that map clusters (lcn >= 0)
    bool attr_list = false;
    int data_extents_elsewhere = 0;  // extents of the $DATA kept in extension records
    std::int64_t records = 0;  // records the allocated clusters hold
};

class NtfsVolume {
public:
    NtfsVolume(const std::string& image, bool read_only);
    ~NtfsVolume();
    NtfsVolume(const NtfsVolume&) = delete;
    NtfsVolume& operator=(const NtfsVolume&) = delete;

    // Writes everything out and releases the volume; throws if that fails.
    void unmount();

    std::uint32_t cluster_size() const;
    std::uint32_t record_size() const;
    std::uint32_t sector_size() const;
    std::int64_t cluster_count() const;

    static std::uint64_t root_ref();

    // New entry in directory DIR; returns its file reference.
    std::uint64_t create(std::uint64_t dir, const std::u16string& name, bool directory);
    // Adds NAME in DIR as another name of FILE.
    void link(std::uint64_t file, std::uint64_t dir, const std::u16string& name);
    // Gives FILE (named in DIR) the short name DOS_NAME (UTF-8, e.g. "REPORT~1.TXT").
    void set_dos_name(std::uint64_t file, std::uint64_t dir, const std::string& dos_name);
    // Writes COUNT bytes of generated content at OFFSET of FILE's unnamed $DATA.
    void write_data(std::uint64_t file, std::int64_t offset, std::int64_t count, std::uint64_t tag);
    // Size in bytes of FILE's unnamed $DATA.
    std::int64_t data_size(std::uint64_t file);

    // Record number that NAME in DIR leads to; throws if DIR has no such name.
    std::uint64_t lookup(std::uint64_t dir, const std::u16string& name);

    // Allocated bytes of DIR's $I30 $INDEX_ALLOCATION, 0 if it has none.
    std::int64_t index_allocation_size(std::uint64_t dir);
    // Run lists of FILE's unnamed $DATA and of DIR's $I30 $INDEX_ALLOCATION (empty if none).
    std::vector<Run> data_runs(std::uint64_t file);
    std::vector<Run> index_runs(std::uint64_t dir);
    AttrListInfo attr_list_info(std::uint64_t ref);
    MftLayout mft_layout();
    // Run list of the $MFT's unnamed $DATA.
    std::vector<Run> mft_runs();

private:
    ntfs_volume* vol_ = nullptr;
    std::string image_;
};

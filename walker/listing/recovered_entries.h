// Names that a directory's records hold but its index has lost. Every record
// in use whose $FILE_NAME names the directory (its record and sequence
// number) belongs in its index; those that the listing of the index did not
// list under that name are listed after it, under "Recovered Entries".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ntfs/file_name.h"
#include "walker/listing/tree_listing.h"

// Open while one record is listed. For a directory that links name, it notes
// the entries its index lists; List then prints and lists the others. For
// any other record it notes nothing, for itself or for the directory whose
// entry the record is.
class RecoveredEntries {
public:
    RecoveredEntries(TreeListing& listing, uint64_t record, const RecordHeader& header);
    ~RecoveredEntries() { Close(); }
    RecoveredEntries(const RecoveredEntries&) = delete;
    RecoveredEntries& operator=(const RecoveredEntries&) = delete;

    // The index of the directory being listed listed this entry.
    static void NoteListed(TreeListing& listing, uint64_t record, uint32_t nameHash);

    // Once the directory's index is listed: the heading, then each lost name
    // and its record's listing, as for an index entry, in record-number order.
    void List();

private:
    void Close();

    TreeListing& listing_;
    uint64_t directory_;
    std::span<const ParentLink> links_;
    std::vector<bool> listed_;  // per link
    RecoveredEntries* outer_;
    bool open_ = false;    // the directory has links
    bool closed_ = false;  // the outer directory's entries are noted again
};

// The name a link's holder gives: its text as printed, and its hash.
struct LinkedName {
    std::string_view text;
    uint32_t hash;
};
std::optional<LinkedName> FindLinkedName(const VolumeModel& model, const ParentLink& link, NameBuffer& buffer);
// Its hash alone, with no text converted: what telling listed links apart needs.
std::optional<uint32_t> LinkedNameHash(const VolumeModel& model, const ParentLink& link);

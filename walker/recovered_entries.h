// Names that a directory's records hold but its index has lost. Every record
// in use whose $FILE_NAME names the directory (its record and sequence
// number) belongs in its index; those that the walk of the index did not
// list under that name are listed after it, under "Recovered Entries".
#pragma once

#include <cstdint>
#include <vector>

#include "walker/mft_table.h"
#include "walker/walk_context.h"

// Open while one record is walked. For a directory that the table's links
// name, it notes the entries its index lists; List then prints and walks the
// others. For any other record it notes nothing, for itself or for the
// directory whose entry the record is.
class RecoveredEntries {
public:
    RecoveredEntries(WalkContext& walk, uint64_t recordNumber, ByteSpan record);
    ~RecoveredEntries() { Close(); }
    RecoveredEntries(const RecoveredEntries&) = delete;
    RecoveredEntries& operator=(const RecoveredEntries&) = delete;

    // The index of the directory being walked listed this entry.
    static void NoteListed(WalkContext& walk, uint64_t recordNumber, ByteSpan fileNameValue);

    // Once the directory's index is walked: the heading, then each lost name
    // and its record's walk, as for an index entry, in record-number order.
    void List();

private:
    void Close();

    WalkContext& walk_;
    uint64_t directory_;
    ParentLinks::const_iterator first_, last_;
    std::vector<bool> listed_;  // per link
    RecoveredEntries* outer_;
    bool open_ = false;    // the directory has links
    bool closed_ = false;  // the outer directory's entries are noted again
};

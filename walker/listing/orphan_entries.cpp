// Records in use whose directory the volume no longer holds: its record was
// zeroed, reused or lost its names, or the root itself is gone. Their
// records still say where they belong, so they are listed after the tree,
// under "Orphan Entries", each with its whole subtree.
#include <optional>
#include <vector>

#include "walker/listing/tree_listing.h"
#include "walker/listing/listing_output.h"

// A record as the search for orphans sees it: from the model, or read on its
// own where the model does not hold it; no bytes unless it is in use.
class RecordInUse {
public:
    RecordInUse(const VolumeModel& model, const ListingFallback& fallback, uint64_t record)
    {
        const uint32_t slot = model.Slot(record);
        if (model.IsHeld(record)) {
            bytes_ = model.Record(record);
        } else if (slot == VolumeModel::kNotHeld && record < model.MftRecords()) {
            fetched_ = fallback.fetchRecord(record);
            if (!fetched_.bytes.empty()) bytes_ = fetched_.bytes.data();
        }
        if (bytes_ == nullptr) return;
        ByteReader in(bytes_);
        header_ = ReadRecordHeader(in);
        if ((header_.flags & FILE_RECORD_IN_USE) == 0) bytes_ = nullptr;
    }
    const uint8_t* Bytes() const { return bytes_; }
    const RecordHeader& Header() const { return header_; }

private:
    const uint8_t* bytes_ = nullptr;
    RecordHeader header_;
    FetchedRecord fetched_;
};

class OrphanEntries {
public:
    explicit OrphanEntries(TreeListing& listing) : listing_(listing), model_(listing.model_) {}

    bool List()
    {
        // Which records are orphans is settled by what the tree reached.
        std::vector<uint64_t> orphans;
        listing_.printedEntries_.ForEachMissing(model_.MftRecords(), [&](uint64_t record) {
            if (record == ROOT_RECORD_NUMBER) return;
            const RecordInUse file = Read(record);
            if (IsCandidate(file) && IsOrphan(file)) orphans.push_back(record);
        });
        for (uint64_t record : orphans) ListOne(record);
        // Lost directories that name each other as parents, and their files.
        std::vector<uint64_t> inCycles;
        listing_.printedEntries_.ForEachMissing(model_.MftRecords(), [&](uint64_t record) {
            if (record == ROOT_RECORD_NUMBER) return;
            const RecordInUse file = Read(record);
            if (IsCandidate(file) && !HasReachedParent(file)) inCycles.push_back(record);
        });
        for (uint64_t record : inCycles) ListOne(record);
        return headed_;
    }

private:
    RecordInUse Read(uint64_t record) const { return RecordInUse(model_, listing_.fallback_, record); }

    // A base record in use with a name to list, that no printed entry named
    // (the root is listed first, without an entry).
    static bool IsCandidate(const RecordInUse& file)
    {
        return file.Bytes() != nullptr && (file.Header().kind & RECORD_KIND_EXTENSION) == 0 &&
               NthNameItem(file.Bytes(), 0).has_value();
    }

    bool IsReached(uint64_t record) const
    {
        return listing_.entered_.Contains(record) || listing_.printedEntries_.Contains(record);
    }

    template <typename Test>
    static bool EveryParent(const RecordInUse& file, Test test)
    {
        bool every = true;
        ForEachRecordItem(file.Bytes(), [&](const RecordItem& item) {
            if (item.kind == ItemKind::Name && !test(item.parentReference)) every = false;
        });
        return every;
    }

    // Every parent is no directory in use with that sequence number, or one
    // the tree never reached that has no name to be listed by.
    bool IsOrphan(const RecordInUse& file) const
    {
        return EveryParent(file, [&](uint64_t parentReference) {
            const uint64_t record = parentReference & FileReference::RecordNumberMask;
            const RecordInUse parent = Read(record);
            if (parent.Bytes() == nullptr || (parent.Header().flags & FILE_RECORD_IS_DIRECTORY) == 0 ||
                parent.Header().sequenceNumber != parentReference >> FileReference::SequenceNumberShift)
                return true;
            return !IsReached(record) && !NthNameItem(parent.Bytes(), 0);
        });
    }

    bool HasReachedParent(const RecordInUse& file) const
    {
        return !EveryParent(file, [&](uint64_t parentReference) {
            return !IsReached(parentReference & FileReference::RecordNumberMask);
        });
    }

    void ListOne(uint64_t record)
    {
        // An earlier orphan's subtree may have listed it.
        if (listing_.printedEntries_.Contains(record)) return;
        if (!headed_) listing_.out_.Line("Orphan Entries");
        headed_ = true;
        listing_.depth_ = 1;
        const RecordInUse file = Read(record);
        listing_.PrintEntry(record, NthNameItem(file.Bytes(), 0)->text);
    }

    TreeListing& listing_;
    const VolumeModel& model_;
    bool headed_ = false;
};

bool TreeListing::ListOrphans()
{
    bool listed = false;
    try {
        listed = OrphanEntries(*this).List();
    } catch (...) {
        out_.Spill();
        throw;
    }
    out_.Spill();
    return listed;
}

#include "walker/listing/listing_plan.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "walker/listing/recovered_entries.h"

namespace {

// Records past the bitmap of a RecordSet are left to the listing entry by entry.
constexpr uint64_t kMostPlannedRecords = uint64_t{1} << 24;

// Calls visit(entry record, name hash) for each entry the listing of a held
// directory's own indexes prints, as ListEntries reads them.
template <typename Visit>
void ForEachIndexEntry(const VolumeModel& model, const uint8_t* entries, uint64_t bytes, Visit visit)
{
    ByteReader in(entries);
    while (in.Position() < entries + bytes) {
        const StoredEntry entry = ReadStoredEntry(in);
        uint32_t hash = entry.nameHash;
        if (!entry.ownName) hash = NthNameItem(model.Record(entry.record), entry.nameOrdinal)->nameHash;
        visit(entry.record, hash);
    }
}

// Which records expand, which the listing would read itself, and the links each directory's Recovered Entries
// list, for records [first, end): what RecoveredEntries finds as the entries
// are listed, found here for every directory at once.
void FindExpanding(const VolumeModel& model, uint64_t first, uint64_t end, std::vector<uint64_t>& expands,
                   std::vector<uint64_t>& fetched, std::vector<std::pair<uint32_t, uint32_t>>& recovered)
{
    std::vector<bool> listed;
    for (uint64_t record = first; record < end; ++record) {
        if (!model.IsHeld(record)) {
            if (model.Slot(record) != VolumeModel::kNotFileRecord)
                fetched[static_cast<size_t>(record / 64)] |= uint64_t{1} << (record % 64);
            continue;
        }
        ByteReader in(model.Record(record));
        const RecordHeader header = ReadRecordHeader(in);
        const std::span<const ParentLink> links = header.flags & FILE_RECORD_IS_DIRECTORY
                                                      ? model.LinksTo(record, header.sequenceNumber)
                                                      : std::span<const ParentLink>{};
        bool expanding = !links.empty();
        listed.assign(links.size(), false);
        auto note = [&](uint64_t entry, uint32_t hash) {
            auto link = std::lower_bound(links.begin(), links.end(), entry,
                                         [](const ParentLink& link, uint64_t file) { return link.record < file; });
            for (; link != links.end() && link->record == entry; ++link) {
                if (LinkedNameHash(model, *link) == hash) listed[static_cast<size_t>(link - links.begin())] = true;
            }
        };
        for (uint64_t i = 0; i < header.itemCount; ++i) {
            const RecordItem item = ReadRecordItem(in);
            if (item.kind == ItemKind::IndexRoot) {
                expanding = true;
                if (!links.empty()) ForEachIndexEntry(model, item.entries, item.entryBytes, note);
            } else if (item.kind == ItemKind::IndexAllocation) {
                expanding = true;
                // One that is not indexed leaves the whole plan out (below).
                const IndexExtent& extent = model.Extents()[item.extent];
                if (!links.empty() && extent.indexed && extent.entryBytes > 0)
                    ForEachIndexEntry(model, extent.entries, extent.entryBytes, note);
            }
        }
        if (!expanding) continue;
        expands[static_cast<size_t>(record / 64)] |= uint64_t{1} << (record % 64);
        for (size_t i = 0; i < links.size(); ++i) {
            if (listed[i] || links[i].record == record) continue;
            NameBuffer buffer;
            if (FindLinkedName(model, links[i], buffer))
                recovered.emplace_back(static_cast<uint32_t>(record), static_cast<uint32_t>(i));
        }
    }
}

// The walk of the listing from the root, on directories alone: a leaf's
// listing follows nothing, so only its count and marks matter.
class Planner {
public:
    Planner(const VolumeModel& model, uint64_t walkedRecordLimit, const RecordSet& fetched, ListingPlan& plan)
        : model_(model), limit_(walkedRecordLimit), fetched_(fetched), plan_(plan)
    {
    }

    // As TreeListing::ListRecord; false when the plan cannot stand for it.
    bool Record(uint64_t record, unsigned depth)
    {
        if (plan_.walkedRecords == limit_) return false;
        ++plan_.walkedRecords;
        plan_.entered.Insert(record);
        // Most records listed are leaves, told apart by bits alone.
        if (!plan_.expands.Contains(record)) return record < model_.RecordSlots() && !fetched_.Contains(record);
        const uint32_t visit = static_cast<uint32_t>(plan_.visits.size());
        plan_.visits.push_back({static_cast<uint32_t>(record), depth, 0, 0});
        pending_.push_back(visit);
        const size_t mark = pending_.size();

        ByteReader in(model_.Record(record));
        const RecordHeader header = ReadRecordHeader(in);
        const std::span<const ParentLink> links = header.flags & FILE_RECORD_IS_DIRECTORY
                                                      ? model_.LinksTo(record, header.sequenceNumber)
                                                      : std::span<const ParentLink>{};
        if (!links.empty()) plan_.walkedDirectories.Insert(record);
        for (uint64_t i = 0; i < header.itemCount; ++i) {
            const RecordItem item = ReadRecordItem(in);
            if (item.kind == ItemKind::IndexRoot) {
                plan_.walkedDirectories.Insert(record);
                if (!Entries(item.entries, item.entryBytes, depth)) return false;
            } else if (item.kind == ItemKind::IndexAllocation) {
                plan_.walkedDirectories.Insert(record);
                const IndexExtent& extent = model_.Extents()[item.extent];
                if (!extent.indexed) return false;  // its blocks are read as it is listed
                if (extent.entryBytes > 0 && !Entries(extent.entries, extent.entryBytes, depth)) return false;
            }
        }
        if (!links.empty()) {
            const auto byDirectory = [](const std::pair<uint32_t, uint32_t>& a, uint32_t directory) {
                return a.first < directory;
            };
            for (auto lost = std::lower_bound(plan_.recovered.begin(), plan_.recovered.end(),
                                              static_cast<uint32_t>(record), byDirectory);
                 lost != plan_.recovered.end() && lost->first == record; ++lost) {
                if (!Entry(links[lost->second].record, depth)) return false;
            }
        }
        ListingPlan::Visit& listed = plan_.visits[visit];
        listed.firstChild = static_cast<uint32_t>(plan_.children.size());
        listed.childCount = static_cast<uint32_t>(pending_.size() - mark);
        plan_.children.insert(plan_.children.end(), pending_.begin() + static_cast<std::ptrdiff_t>(mark),
                              pending_.end());
        pending_.resize(mark);
        return true;
    }

private:
    bool Entries(const uint8_t* entries, uint64_t bytes, unsigned depth)
    {
        ByteReader in(entries);
        while (in.Position() < entries + bytes) {
            if (!Entry(ReadStoredEntry(in).record, depth)) return false;
        }
        return true;
    }

    // As TreeListing::PrintEntry and FollowEntry.
    bool Entry(uint64_t record, unsigned depth)
    {
        plan_.printedEntries.Insert(record);
        if (plan_.walkedDirectories.Contains(record) || depth >= MAX_DIRECTORY_DEPTH) return true;
        return Record(record, depth + 1);
    }

    const VolumeModel& model_;
    uint64_t limit_;
    const RecordSet& fetched_;  // records not held that are file records: the listing reads them
    ListingPlan& plan_;
    std::vector<uint32_t> pending_;  // visits whose parent's listing is still open
};

}  // namespace

std::optional<ListingPlan> PlanListing(const VolumeModel& model, uint64_t walkedRecordLimit, unsigned threads)
{
    const uint64_t records = model.RecordSlots();
    if (records > kMostPlannedRecords || !model.IsHeld(ROOT_RECORD_NUMBER)) return std::nullopt;
    ListingPlan plan;
    std::vector<uint64_t> expands(static_cast<size_t>((records + 63) / 64), 0);
    std::vector<uint64_t> fetchedBits(expands.size(), 0);
    {
        // Ranges of whole bitmap words, so that no two threads share one.
        const unsigned parts = std::max(1u, threads);
        const uint64_t words = expands.size();
        std::vector<std::vector<std::pair<uint32_t, uint32_t>>> recovered(parts);
        std::vector<std::exception_ptr> failures(parts);
        auto range = [&](unsigned part) {
            const uint64_t first = std::min(records, words * part / parts * 64);
            const uint64_t end = std::min(records, words * (part + 1) / parts * 64);
            try {
                FindExpanding(model, first, end, expands, fetchedBits, recovered[part]);
            } catch (...) {
                failures[part] = std::current_exception();
            }
        };
        std::vector<std::thread> workers;
        for (unsigned part = 1; part < parts; ++part) workers.emplace_back(range, part);
        range(0);
        for (std::thread& worker : workers) worker.join();
        for (const std::exception_ptr& failure : failures)
            if (failure) std::rethrow_exception(failure);
        for (const auto& part : recovered) plan.recovered.insert(plan.recovered.end(), part.begin(), part.end());
    }
    plan.expands.Assign(std::move(expands));
    RecordSet fetched;
    fetched.Assign(std::move(fetchedBits));
    if (!plan.expands.Contains(ROOT_RECORD_NUMBER)) return std::nullopt;
    if (!Planner(model, walkedRecordLimit, fetched, plan).Record(ROOT_RECORD_NUMBER, 1)) return std::nullopt;
    return plan;
}

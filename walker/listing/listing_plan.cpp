#include "walker/listing/listing_plan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <exception>
#include <span>
#include <thread>

#include "walker/listing/recovered_entries.h"
#include "walker/passes/stage_times.h"

namespace {

// Pieces of the directories for each thread that finds their entries: enough
// that no thread waits long for the last.
constexpr size_t kPiecesPerThread = 8;

// Records past the bitmap of a RecordSet are left to the listing entry by entry.
constexpr uint64_t kMostPlannedRecords = uint64_t{1} << 24;

// A bit of a vector of words that several threads set at once.
void SetShared(std::vector<uint64_t>& bits, uint64_t record)
{
    std::atomic_ref<uint64_t>(bits[static_cast<size_t>(record / 64)])
        .fetch_or(uint64_t{1} << (record % 64), std::memory_order_relaxed);
}

bool Has(const std::vector<uint64_t>& bits, uint64_t record)
{
    const size_t word = static_cast<size_t>(record / 64);
    return word < bits.size() && (bits[word] >> (record % 64) & 1) != 0;
}

// Calls visit(entry) for each entry the listing of a held directory's own
// indexes prints, as ListEntries reads them.
template <typename Visit>
void ForEachIndexEntry(const uint8_t* entries, uint64_t bytes, Visit visit)
{
    ByteReader in(entries);
    while (in.Position() < entries + bytes) visit(ReadStoredEntry(in));
}

// Whether a link to the directory names what one of its entries lists: its
// holder's name hashes as the entry's does. An entry named after a record
// that holds the link itself is told in one walk of that record, not two;
// and without any where the entry names the record's first Name item and
// the link the same $FILE_NAME: most links, told without reading a record.
bool LinkLists(const VolumeModel& model, const std::array<std::vector<uint64_t>, 2>& firstNamed,
               const StoredEntry& entry, const ParentLink& link)
{
    const uint32_t holder = model.Holder(link);
    if (!entry.ownName && entry.nameOrdinal == 0 && link.nameOrdinal < 2 && holder == entry.record &&
        Has(firstNamed[link.nameOrdinal], entry.record) && !model.RawRecord(holder))
        return true;
    if (entry.ownName || holder != entry.record || model.RawRecord(holder))
        return LinkedNameHash(model, link) ==
               (entry.ownName ? entry.nameHash : NthNameItem(model.Record(entry.record), entry.nameOrdinal)->nameHash);
    // Names count among Name items, links among every $FILE_NAME: Name and Nameless items.
    ByteReader in(model.Record(entry.record));
    const RecordHeader header = ReadRecordHeader(in);
    std::optional<uint32_t> entryHash, linkHash;
    bool linkSeen = false;
    unsigned names = 0, fileNames = 0;
    for (uint64_t i = 0; i < header.itemCount && !(linkSeen && entryHash); ++i) {
        const RecordItem item = ReadRecordItem(in);
        if (item.kind != ItemKind::Name && item.kind != ItemKind::Nameless) continue;
        if (fileNames++ == link.nameOrdinal) {
            linkSeen = true;
            if (item.kind == ItemKind::Name) linkHash = item.nameHash;
        }
        if (item.kind == ItemKind::Name && names++ == entry.nameOrdinal) entryHash = item.nameHash;
    }
    return linkHash && entryHash && *linkHash == *entryHash;
}

// What one listing of an expanding record meets, found once for every such
// record, whether or not the walk reaches it.
struct Directory {
    static constexpr uint32_t kReadsBlocks = 1u << 31;  // an extent the index pass did not read: the listing reads it
    static constexpr uint32_t kReadsLeaf = 1u << 30;    // an entry whose record the listing reads itself
    static constexpr uint32_t kMostLeaves = kReadsLeaf - 1;

    uint32_t firstChild = 0;  // its expanding entries, in listing order, in its piece's children, up to the next's
    uint32_t leaves = 0;  // entries that expand nothing, each a record listed (at most kMostLeaves), and the flags

    uint32_t Leaves() const { return leaves & kMostLeaves; }
    void AddLeaf()
    {
        // More than the model could hold is as many as the work bound lets through.
        if ((leaves & kMostLeaves) != kMostLeaves) ++leaves;
    }
};

// The plan's tables, before the walk.
struct Tables {
    uint64_t records = 0;
    std::vector<uint64_t> expands;  // records whose listing lists entries
    std::vector<uint64_t> fetched;  // records not held that are file records
    std::vector<uint32_t> rank;     // per word of expands: the expanding records before it
    std::vector<Directory> directories;  // per expanding record, by rank
    // Held records whose first Name item is their first $FILE_NAME, and
    // those where it is the second (after a DOS name).
    std::array<std::vector<uint64_t>, 2> firstNamed;
    // The expanding entries, by pieces of the directories, each found by one
    // thread and kept as it is: joined, they would take twice the room.
    std::vector<std::vector<uint32_t>> children;
    std::vector<uint32_t> pieceFirst;  // the first directory of each piece, by rank
    // An expanding record holds no $FILE_NAME: its listing is named by the
    // entry that leads to it, which a visit rendered on its own does not know.
    std::atomic<bool> namelessExpanding{false};

    // The directory of an expanding record, and its expanding entries.
    const Directory& Of(uint64_t record, std::span<const uint32_t>& expanding) const
    {
        const size_t word = static_cast<size_t>(record / 64);
        const uint64_t below = expands[word] & ((uint64_t{1} << (record % 64)) - 1);
        const size_t at = rank[word] + static_cast<size_t>(std::popcount(below));
        // The last of the pieces that begin at or before it: those before it that begin there too are empty.
        const size_t piece =
            static_cast<size_t>(std::upper_bound(pieceFirst.begin(), pieceFirst.end(), at) - pieceFirst.begin()) - 1;
        const std::vector<uint32_t>& found = children[piece];
        const size_t pieceEnd = piece + 1 < pieceFirst.size() ? pieceFirst[piece + 1] : directories.size();
        const size_t end = at + 1 < pieceEnd ? directories[at + 1].firstChild : found.size();
        expanding = std::span<const uint32_t>(found).subspan(directories[at].firstChild, end - directories[at].firstChild);
        return directories[at];
    }
};

// Calls piece(k) for k in [0, pieces), each once, on threads threads that
// take the next piece as they finish one, and rethrows the first failure.
template <typename Piece>
void OnThreads(size_t pieces, unsigned threads, StageTimes* stages, Piece piece)
{
    std::atomic<size_t> next{0};
    std::vector<std::exception_ptr> failures(threads);
    auto run = [&](unsigned t) {
        // The calling thread's share is in its own time.
        const StageTimer timer(t == 0 ? nullptr : stages, Stage::ListingPlan);
        try {
            for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) piece(k);
        } catch (...) {
            failures[t] = std::current_exception();
            next.store(pieces, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(run, t);
    run(0);
    {
        const StageTimer joining(stages, Stage::ListingWait);
        for (std::thread& worker : workers) worker.join();
    }
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

std::span<const ParentLink> DirectoryLinks(const VolumeModel& model, uint64_t record, const RecordHeader& header)
{
    return header.flags & FILE_RECORD_IS_DIRECTORY ? model.LinksTo(record, header.sequenceNumber)
                                                   : std::span<const ParentLink>{};
}

// Which records expand, and which the listing would read itself, in [first, end).
void FindExpanding(const VolumeModel& model, uint64_t first, uint64_t end, Tables& tables)
{
    for (uint64_t record = first; record < end; ++record) {
        if (!model.IsHeld(record)) {
            if (model.Slot(record) != VolumeModel::kNotFileRecord) SetShared(tables.fetched, record);
            continue;
        }
        ByteReader in(model.Record(record));
        const RecordHeader header = ReadRecordHeader(in);
        bool expanding = !DirectoryLinks(model, record, header).empty();
        bool named = false;   // its first Name item met
        unsigned fileNames = 0;  // $FILE_NAMEs before it
        for (uint64_t i = 0; i < header.itemCount && !(expanding && named); ++i) {
            const ItemKind kind = ReadRecordItem(in).kind;
            expanding |= kind == ItemKind::IndexRoot || kind == ItemKind::IndexAllocation;
            if (named) continue;
            if (kind == ItemKind::Name) {
                named = true;
                if (fileNames < 2) SetShared(tables.firstNamed[fileNames], record);
            }
            if (kind == ItemKind::Nameless && ++fileNames == 2) named = true;  // later ones are not looked for
        }
        // Extension records hold no name of their own; only a damaged index names one.
        if (expanding && !named && fileNames == 0 && (header.kind & RECORD_KIND_EXTENSION) == 0)
            tables.namelessExpanding.store(true, std::memory_order_relaxed);
        if (expanding) SetShared(tables.expands, record);
    }
}

// The entries of each expanding record in [first, end), and the links its
// Recovered Entries list: what RecoveredEntries finds as the entries are
// listed, found here for every directory at once.
void FindEntries(const VolumeModel& model, uint64_t first, uint64_t end, Tables& tables,
                 std::vector<uint32_t>& children, std::vector<std::pair<uint32_t, uint32_t>>& recovered)
{
    std::vector<bool> listed;
    size_t at = first / 64 < tables.rank.size() ? tables.rank[static_cast<size_t>(first / 64)] : 0;
    for (uint64_t record = first; record < end; ++record) {
        if (!Has(tables.expands, record)) continue;
        Directory& directory = tables.directories[at++];
        directory.firstChild = static_cast<uint32_t>(children.size());
        ByteReader in(model.Record(record));
        const RecordHeader header = ReadRecordHeader(in);
        const std::span<const ParentLink> links = DirectoryLinks(model, record, header);
        listed.assign(links.size(), false);
        auto entry = [&](uint64_t file) {
            if (file < tables.records && Has(tables.expands, file)) {
                children.push_back(static_cast<uint32_t>(file));
                return;
            }
            directory.AddLeaf();
            if (file >= tables.records || Has(tables.fetched, file)) directory.leaves |= Directory::kReadsLeaf;
        };
        auto note = [&](const StoredEntry& stored) {
            entry(stored.record);
            auto link = std::lower_bound(links.begin(), links.end(), stored.record,
                                         [](const ParentLink& link, uint64_t file) { return link.record < file; });
            for (; link != links.end() && link->record == stored.record; ++link) {
                if (LinkLists(model, tables.firstNamed, stored, *link)) listed[static_cast<size_t>(link - links.begin())] = true;
            }
        };
        for (uint64_t i = 0; i < header.itemCount; ++i) {
            const RecordItem item = ReadRecordItem(in);
            if (item.kind == ItemKind::IndexRoot) {
                ForEachIndexEntry(item.entries, item.entryBytes, note);
            } else if (item.kind == ItemKind::IndexAllocation) {
                const IndexExtent& extent = model.Extents()[item.extent];
                if (!extent.indexed)
                    directory.leaves |= Directory::kReadsBlocks;
                else if (extent.entryBytes > 0)
                    ForEachIndexEntry(extent.entries, extent.entryBytes, note);
            }
        }
        for (size_t i = 0; i < links.size(); ++i) {
            if (listed[i] || links[i].record == record) continue;
            NameBuffer buffer;
            if (!FindLinkedName(model, links[i], buffer)) continue;
            recovered.emplace_back(static_cast<uint32_t>(record), static_cast<uint32_t>(i));
            entry(links[i].record);
        }
    }
}

// The walk of the listing from the root, on directories alone: a leaf's
// listing follows nothing, so only its count and marks matter, and those
// are set afterwards, in parallel.
class Planner {
public:
    Planner(uint64_t walkedRecordLimit, uint64_t chunkEntries, const Tables& tables, ListingPlan& plan)
        : limit_(walkedRecordLimit), chunkEntries_(chunkEntries), tables_(tables), plan_(plan)
    {
    }

    // As TreeListing::ListRecord for an expanding record; false when the plan
    // cannot stand for it.
    bool Record(uint64_t record, unsigned depth)
    {
        if (plan_.walkedRecords == limit_) return false;
        ++plan_.walkedRecords;
        plan_.entered.Insert(record);
        // Before any entry of its own is followed, whichever item lists them.
        plan_.walkedDirectories.Insert(record);
        std::span<const uint32_t> children;
        const Directory& directory = tables_.Of(record, children);
        if (directory.leaves & Directory::kReadsBlocks) return false;
        if (depth < MAX_DIRECTORY_DEPTH) {
            // Leaves are listed whatever their order; only their count bounds the work.
            if ((directory.leaves & Directory::kReadsLeaf) || directory.Leaves() > limit_ - plan_.walkedRecords)
                return false;
            plan_.walkedRecords += directory.Leaves();
        }
        const uint32_t visit = static_cast<uint32_t>(plan_.visits.size());
        plan_.visits.push_back({static_cast<uint32_t>(record), 0, depth >= MAX_DIRECTORY_DEPTH});
        if (inChunk_ >= chunkEntries_ || visit == 0) {
            if (visit != 0) EndChunk();
            plan_.chunkStarts.push_back(visit);
        }
        inChunk_ += directory.Leaves() + children.size();
        for (const uint32_t child : children) {
            plan_.printedEntries.Insert(child);
            if (plan_.walkedDirectories.Contains(child) || depth >= MAX_DIRECTORY_DEPTH) continue;
            if (!Record(child, depth + 1)) return false;
        }
        plan_.visits[visit].subtree = static_cast<uint32_t>(plan_.visits.size() - visit) & 0x7FFFFFFFu;
        return true;
    }

    // The last run of visits.
    void EndChunks()
    {
        EndChunk();
        plan_.chunkStarts.push_back(static_cast<uint32_t>(plan_.visits.size()));
    }

private:
    void EndChunk()
    {
        plan_.chunkEntries.push_back(static_cast<uint32_t>(std::min<uint64_t>(inChunk_, UINT32_MAX)));
        inChunk_ = 0;
    }

    uint64_t limit_;
    uint64_t chunkEntries_;
    const Tables& tables_;
    ListingPlan& plan_;
    uint64_t inChunk_ = 0;           // entries of the visits of the last chunk
};

}  // namespace

std::optional<ListingPlan> PlanListing(const VolumeModel& model, uint64_t walkedRecordLimit, unsigned threads,
                                       unsigned chunkEntries, StageTimes* stages)
{
    const uint64_t records = model.RecordSlots();
    if (records > kMostPlannedRecords || !model.IsHeld(ROOT_RECORD_NUMBER)) return std::nullopt;
    const unsigned parts = std::max(1u, threads);
    const size_t words = static_cast<size_t>((records + 63) / 64);
    Tables tables;
    tables.records = records;
    tables.expands.assign(words, 0);
    tables.fetched.assign(words, 0);
    for (std::vector<uint64_t>& bits : tables.firstNamed) bits.assign(words, 0);
    {
        // Pieces of whole bitmap words, taken as the threads end one: held
        // records, and those with many items, lie together.
        const size_t pieces = std::min<size_t>(words, size_t{parts} * kPiecesPerThread);
        OnThreads(pieces, parts, stages, [&](size_t k) {
            FindExpanding(model, std::min(records, uint64_t{words * k / pieces} * 64),
                          std::min(records, uint64_t{words * (k + 1) / pieces} * 64), tables);
        });
    }
    if (!Has(tables.expands, ROOT_RECORD_NUMBER)) return std::nullopt;
    if (tables.namelessExpanding) return std::nullopt;
    tables.rank.resize(words + 1);
    uint32_t expanding = 0;
    for (size_t w = 0; w < words; ++w) {
        tables.rank[w] = expanding;
        expanding += static_cast<uint32_t>(std::popcount(tables.expands[w]));
    }
    tables.rank[words] = expanding;
    tables.directories.resize(expanding);

    ListingPlan plan;
    {
        // Pieces of whole bitmap words holding about as many directories
        // each: directories gather in parts of the $MFT (those made first),
        // and a piece of records apiece would leave one thread most of them.
        const size_t pieces = std::min<size_t>(words, size_t{parts} * kPiecesPerThread);
        std::vector<size_t> firstWord(pieces + 1, words);
        for (size_t k = 0; k < pieces; ++k) {
            const uint64_t before = uint64_t{expanding} * k / pieces;
            firstWord[k] = static_cast<size_t>(std::lower_bound(tables.rank.begin(), tables.rank.end() - 1, before) -
                                               tables.rank.begin());
        }
        tables.children.resize(pieces);
        tables.pieceFirst.resize(pieces);
        std::vector<std::vector<std::pair<uint32_t, uint32_t>>> recovered(pieces);
        OnThreads(pieces, parts, stages, [&](size_t k) {
            const uint64_t first = std::min(records, uint64_t{firstWord[k]} * 64);
            const uint64_t end = std::min(records, uint64_t{firstWord[k + 1]} * 64);
            tables.pieceFirst[k] = tables.rank[firstWord[k]];
            // About one expanding entry for each expanding record, in a sound tree.
            tables.children[k].reserve(tables.rank[firstWord[k + 1]] - tables.rank[firstWord[k]]);
            FindEntries(model, first, end, tables, tables.children[k], recovered[k]);
        });
        for (auto& piece : recovered) {
            plan.recovered.insert(plan.recovered.end(), piece.begin(), piece.end());
            piece = {};
        }
    }
    // What only finding the entries needed goes before the walk's tables come.
    tables.fetched = {};
    tables.firstNamed = {};
    // Each expanding record is visited once at most: no room taken twice as they grow.
    plan.visits.reserve(expanding);
    plan.walkedDirectories.Assign(std::vector<uint64_t>(words, 0));
    plan.printedEntries.Assign(std::vector<uint64_t>(words, 0));
    plan.entered.Assign(std::vector<uint64_t>(words, 0));
    Planner planner(walkedRecordLimit, chunkEntries, tables, plan);
    if (!planner.Record(ROOT_RECORD_NUMBER, 1)) return std::nullopt;
    planner.EndChunks();

    plan.expands.Assign(std::move(tables.expands));
    return plan;
}

LeafMarks::LeafMarks(ListingPlan& plan)
    : printed_(plan.printedEntries.TakeBits()), entered_(plan.entered.TakeBits())
{
}

void LeafMarks::Share(PendingMarks& pending)
{
    if (pending.printed != 0)
        std::atomic_ref<uint64_t>(printed_[pending.word]).fetch_or(pending.printed, std::memory_order_relaxed);
    if (pending.entered != 0)
        std::atomic_ref<uint64_t>(entered_[pending.word]).fetch_or(pending.entered, std::memory_order_relaxed);
    pending = PendingMarks{};
}

void LeafMarks::SetOther(std::vector<uint64_t>& others, uint64_t record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    others.push_back(record);
}

void LeafMarks::Finish(ListingPlan& plan)
{
    plan.printedEntries.Assign(std::move(printed_));
    plan.entered.Assign(std::move(entered_));
    for (uint64_t record : printedOthers_) plan.printedEntries.Insert(record);
    for (uint64_t record : enteredOthers_) plan.entered.Insert(record);
}

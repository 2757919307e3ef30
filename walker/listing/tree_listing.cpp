#include "walker/listing/tree_listing.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "media/platform/platform.h"
#include "walker/listing/listing_plan.h"
#include "walker/listing/recovered_entries.h"
#include "walker/passes/stage_times.h"

bool TreeListing::ListRoot()
{
    bool listed = false;
    try {
        if (!limits_.planned || !ListPlanned(listed)) listed = ListRecordTree();
    } catch (...) {
        out_.Spill();
        throw;
    }
    out_.Spill();
    return listed;
}

bool TreeListing::ListRecordTree()
{
    depth_ = 1;
    return ListRecord(ROOT_RECORD_NUMBER);
}

bool TreeListing::ListRecord(uint64_t record, std::optional<std::string_view> entryName)
{
    if (plan_ == nullptr) {
        if (walkedRecords_ == limits_.walkedRecordLimit) throw WalkedRecordLimitReached{};
        ++walkedRecords_;
        entered_.Insert(record);
    }
    const uint32_t slot = model_.Slot(record);
    if (slot == VolumeModel::kNotFileRecord) {
        out_.Line("invalid file record!");
        return false;
    }
    if (model_.IsHeld(record)) {
        ListItems(record, model_.Record(record), model_.Extents(), entryName);
        return true;
    }
    const FetchedRecord fetched = fallback_.fetchRecord(record);
    if (fetched.bytes.empty()) {
        out_.Line("invalid file record!");
        return false;
    }
    ListItems(record, fetched.bytes.data(), fetched.extents, entryName);
    return true;
}

namespace {

// Whether the record holds a $FILE_NAME, named or not: on a sound record its first item.
bool HoldsFileName(const uint8_t* bytes)
{
    ByteReader in(bytes);
    const RecordHeader header = ReadRecordHeader(in);
    for (uint64_t i = 0; i < header.itemCount; ++i) {
        const ItemKind kind = ReadRecordItem(in).kind;
        if (kind == ItemKind::Name || kind == ItemKind::Nameless) return true;
    }
    return false;
}

}  // namespace

void TreeListing::ListItems(uint64_t record, const uint8_t* bytes, const std::vector<IndexExtent>& extents,
                            std::optional<std::string_view> entryName)
{
    ByteReader in(bytes);
    const RecordHeader header = ReadRecordHeader(in);
    RecoveredEntries recovered(*this, record, header);
    // A record that lost every $FILE_NAME is named by the entry's key, a
    // $FILE_NAME value itself, where its own would stand: before its indexes.
    if (entryName && !HoldsFileName(bytes)) {
        ItemLines(ItemKind::Name, *entryName);
        if (marks_ != nullptr)
            marks_->NamedByEntry();
        else
            ++namedByEntries_;
    }
    for (uint64_t i = 0; i < header.itemCount; ++i) {
        const RecordItem item = ReadRecordItem(in);
        ItemLines(item.kind, item.text);
        if (item.kind == ItemKind::IndexRoot) {
            if (plan_ == nullptr) walkedDirectories_.Insert(record);
            ListEntries(item.entries, item.entryBytes);
        } else if (item.kind == ItemKind::IndexAllocation) {
            if (plan_ == nullptr) walkedDirectories_.Insert(record);
            ListExtent(extents[item.extent], item.extentBlocks);
        }
    }
    recovered.List();
}

void TreeListing::ItemLines(ItemKind kind, std::string_view text)
{
    switch (kind) {
    case ItemKind::Name:
        out_.Line("File Name");
        out_.NameLine(text);
        break;
    case ItemKind::Nameless:
        out_.Line("File Name");
        break;
    case ItemKind::IndexRoot:
    case ItemKind::IndexRootOther:
        out_.Line("Index Root");
        break;
    case ItemKind::IndexAllocation:
    case ItemKind::IndexAllocationOther:
        out_.Line("Index Allocation");
        break;
    }
}

void TreeListing::ListExtent(const IndexExtent& extent, const uint8_t* extentBlocks)
{
    if (!extent.indexed) {
        fallback_.readBlocks(
            extentBlocks, [this](ByteSpan entries) { ListEntries(entries.data, entries.size); },
            [this] { out_.Line("Analyse Run Error!"); });
        return;
    }
    if (extent.entryBytes > 0) ListEntries(extent.entries, extent.entryBytes);
    if (extent.endsWithRunError) out_.Line("Analyse Run Error!");
}

void TreeListing::ListEntries(const uint8_t* entries, uint64_t bytes)
{
    ByteReader in(entries);
    while (in.Position() < entries + bytes) {
        const StoredEntry entry = ReadStoredEntry(in);
        if (plan_ != nullptr && ListLeaf(entry)) continue;
        std::string_view text = entry.text;
        uint32_t hash = entry.nameHash;
        if (!entry.ownName) {
            // The index pass named it after the record, which the model holds.
            const std::optional<RecordItem> name = NthNameItem(model_.Record(entry.record), entry.nameOrdinal);
            text = name->text;
            hash = name->nameHash;
        }
        if (plan_ == nullptr) RecoveredEntries::NoteListed(*this, entry.record, hash);
        PrintEntry(entry.record, text);
    }
}

bool TreeListing::ListLeaf(const StoredEntry& entry)
{
    const uint64_t record = entry.record;
    if (depth_ >= MAX_DIRECTORY_DEPTH || plan_->expands.Contains(record) || !model_.IsHeld(record)) return false;
    // What a leaf's listing prints: a line or two for each item, none of them
    // an index with entries (that would make it expand), nor recovered ones.
    struct Item {
        ItemKind kind;
        std::string_view text;
    };
    constexpr uint64_t kMostItems = 8;
    std::array<Item, kMostItems> items;
    ByteReader in(model_.Record(record));
    const RecordHeader header = ReadRecordHeader(in);
    if (header.itemCount > kMostItems) return false;
    // The item that names the entry, when its name is the record's.
    size_t named = entry.ownName ? kMostItems : kMostItems + 1;
    unsigned names = 0;
    bool holdsFileName = false;
    for (uint64_t i = 0; i < header.itemCount; ++i) {
        const RecordItem item = ReadRecordItem(in);
        if (item.kind == ItemKind::IndexRoot || item.kind == ItemKind::IndexAllocation) return false;
        if (item.kind == ItemKind::Name && !entry.ownName && names++ == entry.nameOrdinal) named = static_cast<size_t>(i);
        holdsFileName = holdsFileName || item.kind == ItemKind::Name || item.kind == ItemKind::Nameless;
        items[static_cast<size_t>(i)] = {item.kind, item.text};
    }
    if (named > kMostItems) return false;
    const std::string_view text = named == kMostItems ? entry.text : items[named].text;
    out_.NameLine(text);
    marks_->Printed(pendingMarks_, record);
    marks_->Entered(pendingMarks_, record);
    // As ListItems names a record that lost every $FILE_NAME.
    if (!holdsFileName) {
        ItemLines(ItemKind::Name, text);
        marks_->NamedByEntry();
    }
    for (uint64_t i = 0; i < header.itemCount; ++i) {
        const Item& item = items[static_cast<size_t>(i)];
        ItemLines(item.kind, item.text);
    }
    return true;
}

void TreeListing::PrintEntry(uint64_t record, std::string_view text)
{
    out_.NameLine(text);
    if (plan_ == nullptr)
        printedEntries_.Insert(record);
    else
        marks_->Printed(pendingMarks_, record);
    FollowEntry(record, text);
}

void TreeListing::FollowEntry(uint64_t record, std::string_view text)
{
    if (plan_ != nullptr) {
        // The plan says which visit of a directory lists it; its lines are
        // another part's, and this part ends here.
        if (plan_->expands.Contains(record)) {
            if (nextChild_ < childEnd_ && plan_->visits[nextChild_].record == record) {
                partEnds_->push_back(out_.Size());
                nextChild_ += plan_->visits[nextChild_].subtree;
            }
            return;
        }
        if (depth_ >= MAX_DIRECTORY_DEPTH) return;
        marks_->Entered(pendingMarks_, record);
        ListRecord(record, text);  // a leaf: it follows nothing
        return;
    }
    // A directory already being listed, or listed elsewhere, is not entered
    // again: that ends cycles, and keeps a hostile index from multiplying work.
    if (walkedDirectories_.Contains(record) || depth_ >= MAX_DIRECTORY_DEPTH) return;
    ++depth_;
    ListRecord(record, text);
    --depth_;
}

void TreeListing::ShareMarks() { marks_->Share(pendingMarks_); }

void TreeListing::RenderVisit(uint32_t visit, std::vector<size_t>& partEnds)
{
    const ListingPlan::Visit& planned = plan_->visits[visit];
    nextChild_ = size_t{visit} + 1;
    childEnd_ = size_t{visit} + planned.subtree;
    partEnds_ = &partEnds;
    partEnds.push_back(out_.Size());
    depth_ = planned.deep ? MAX_DIRECTORY_DEPTH : 1;
    ListRecord(planned.record);
    partEnds.push_back(out_.Size());
    // The plan and the lines follow the same entries, or the parts would not join.
    if (nextChild_ != childEnd_) throw std::logic_error("a planned directory was not reached");
}

// ---------------------------------------------------------------------------
// The root's tree from a plan: visits rendered on several threads, a few
// dozen at a time, and written in depth-first order on this one.

namespace {

// The room that chunks rendered and not yet all written take, past which the
// workers wait for the writer; the chunk it waits for is rendered whatever is held.
// It grows with the $MFT: at 300,000 records 2 MiB held was a sixth of the
// peak, and 512 KiB measured as fast.
constexpr size_t kLeastHeldBytes = size_t{512} << 10;
constexpr size_t kMostHeldBytes = size_t{2} << 20;
constexpr size_t kHeldBytesPerRecord = 2;
// Chunks that list this many times the entries of one are large; and how far
// past the chunk being written one is begun early.
constexpr unsigned kLargeChunks = 4;
constexpr size_t kEarlyWindow = 256;
// A chunk's buffer from which the writer moves on is cut down to what it
// has still to write, from this size on.
constexpr size_t kCompactedBytes = size_t{64} << 10;

// The lines of consecutive visits in one buffer: visit k's parts are
// [partEnds[firstPart[k] + j], partEnds[firstPart[k] + j + 1]) of text.
struct RenderedChunk {
    std::vector<std::string> blocks;  // the text, in blocks of about 64 KiB
    std::vector<size_t> blockEnds;    // where each block ends in the text
    std::vector<size_t> partEnds;
    std::vector<size_t> firstPart;
    size_t finished = 0;  // visits whose parts are all written

    size_t Capacity() const
    {
        size_t bytes = 0;
        for (const std::string& block : blocks) bytes += block.capacity();
        return bytes;
    }
    size_t Size() const { return blockEnds.empty() ? 0 : blockEnds.back(); }
    // The parts of the chunk's k-th visit: one more than its visits.
    size_t Parts(size_t k) const
    {
        return (k + 1 < firstPart.size() ? firstPart[k + 1] : partEnds.size()) - firstPart[k] - 1;
    }
    void SetBlocks(std::vector<std::string> text)
    {
        blocks = std::move(text);
        blockEnds.clear();
        size_t end = 0;
        for (const std::string& block : blocks) blockEnds.push_back(end += block.size());
    }
    // Calls piece(bytes, size) for the pieces of the text's bytes [from, end), in order.
    template <typename Piece>
    void ForEachPiece(size_t from, size_t end, Piece piece) const
    {
        size_t k = static_cast<size_t>(std::upper_bound(blockEnds.begin(), blockEnds.end(), from) - blockEnds.begin());
        while (from < end) {
            const size_t start = k == 0 ? 0 : blockEnds[k - 1];
            const size_t to = std::min(end, blockEnds[k]);
            piece(blocks[k].data() + (from - start), to - from);
            from = to;
            ++k;
        }
    }
};

void RenderChunk(const VolumeModel& model, const ListingFallback& fallback, const ListingPlan& plan,
                 LeafMarks& marks, LineBlocks& blocks, size_t chunk, RenderedChunk& out)
{
    const size_t first = plan.chunkStarts[chunk];
    const size_t end = plan.chunkStarts[chunk + 1];
    TreeListing renderer(model, fallback, plan, marks, blocks);
    for (size_t visit = first; visit < end; ++visit) {
        out.firstPart.push_back(out.partEnds.size());
        renderer.RenderVisit(static_cast<uint32_t>(visit), out.partEnds);
    }
    renderer.ShareMarks();
    out.SetBlocks(renderer.TakeRendered());
}

}  // namespace

bool TreeListing::ListPlanned(bool& rootListed)
{
    std::optional<ListingPlan> plan;
    {
        const StageTimer timer(limits_.stages, Stage::ListingPlan);
        plan = PlanListing(model_, limits_.walkedRecordLimit, limits_.threads, limits_.chunkEntries, limits_.stages);
    }
    // What the plan was made from goes before the lines take room.
    PlatformReturnFreedMemory();
    if (!plan) return false;
    LeafMarks marks(*plan);
    LineBlocks blocks;
    WritePlan(*plan, marks, blocks);
    marks.Finish(*plan);
    namedByEntries_ += marks.NamedByEntries();
    walkedDirectories_ = std::move(plan->walkedDirectories);
    entered_ = std::move(plan->entered);
    printedEntries_ = std::move(plan->printedEntries);
    walkedRecords_ = plan->walkedRecords;
    rootListed = true;
    return true;
}

void TreeListing::WritePlan(const ListingPlan& plan, LeafMarks& marks, LineBlocks& blocks)
{
    const size_t chunks = plan.chunkStarts.size() - 1;
    const unsigned workers = limits_.threads > 1 ? limits_.threads : 0;
    // Chunks rendered ahead of the one being written: enough to keep the
    // workers busy, few enough that the lines held stay small.
    const size_t ahead = 4 * size_t{workers} + 4;
    const size_t heldLimit = static_cast<size_t>(std::clamp<uint64_t>(
        model_.MftRecords() * kHeldBytesPerRecord, kLeastHeldBytes, kMostHeldBytes));
    std::vector<std::unique_ptr<RenderedChunk>> rendered(chunks);
    std::mutex mutex;
    std::condition_variable ready;  // the writer waits here
    std::condition_variable room;   // workers wait here
    size_t nextToRender = 0, writing = 0, held = 0;
    size_t awaited = SIZE_MAX;  // the chunk the writer waits for: only its renderer wakes it
    bool stopped = false;
    std::exception_ptr failure;
    // A large chunk takes one thread long: it is begun early, beyond the
    // window and the room held, by at most half the workers at a time, so
    // that the writer does not wait for it.
    std::vector<uint8_t> claimed(chunks, 0);
    std::vector<uint8_t> early(chunks, 0);
    size_t earlyNow = 0;
    const size_t mostEarly = workers / 2;
    const uint64_t largeEntries = uint64_t{kLargeChunks} * limits_.chunkEntries;
    // The next chunk to render, under the lock; chunks when none is left, SIZE_MAX when none may be begun now.
    auto pick = [&]() -> size_t {
        while (nextToRender < chunks && claimed[nextToRender]) ++nextToRender;
        if (nextToRender >= chunks) return chunks;
        if (nextToRender < writing + ahead && (held < heldLimit || nextToRender <= writing)) return nextToRender;
        if (earlyNow >= mostEarly) return SIZE_MAX;
        const size_t end = std::min(chunks, writing + kEarlyWindow);
        for (size_t c = nextToRender + 1; c < end; ++c) {
            if (claimed[c] || plan.chunkEntries[c] < largeEntries) continue;
            early[c] = 1;
            ++earlyNow;
            return c;
        }
        return SIZE_MAX;
    };

    auto work = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            size_t chunk = SIZE_MAX;
            {
                const StageTimer idle(limits_.stages, Stage::ListingWait);
                room.wait(lock, [&] { return stopped || (chunk = pick()) != SIZE_MAX; });
            }
            if (stopped || chunk >= chunks) return;
            claimed[chunk] = 1;
            lock.unlock();
            // The writer wakes one worker; each that finds a chunk wakes the next.
            room.notify_one();
            std::unique_ptr<RenderedChunk> lines;
            try {
                lines = std::make_unique<RenderedChunk>();
                const StageTimer timer(limits_.stages, Stage::ListingRender);
                RenderChunk(model_, fallback_, plan, marks, blocks, chunk, *lines);
            } catch (...) {
                lock.lock();
                if (!failure) failure = std::current_exception();
                stopped = true;
                ready.notify_all();
                room.notify_all();
                return;
            }
            lock.lock();
            if (!early[chunk]) held += lines->Capacity();
            rendered[chunk] = std::move(lines);
            if (chunk == awaited) ready.notify_one();
        }
    };
    std::vector<std::thread> threads;
    // However the writing ends, the workers end before what they use goes.
    struct Joins {
        std::vector<std::thread>& threads;
        std::mutex& mutex;
        bool& stopped;
        std::condition_variable& room;
        StageTimes* stages;
        ~Joins()
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopped = true;
                room.notify_all();
            }
            const StageTimer joining(stages, Stage::ListingWait);
            for (std::thread& thread : threads) thread.join();
        }
    } joins{threads, mutex, stopped, room, limits_.stages};
    for (unsigned t = 0; t < workers; ++t) threads.emplace_back(work);

    // The chunks this thread holds: the writer asks for each once, in order.
    std::vector<RenderedChunk*> taken(chunks, nullptr);
    auto chunkOf = [&](size_t chunk) -> RenderedChunk& {
        if (taken[chunk] != nullptr) return *taken[chunk];
        if (workers == 0) {
            rendered[chunk] = std::make_unique<RenderedChunk>();
            const StageTimer timer(limits_.stages, Stage::ListingRender);
            RenderChunk(model_, fallback_, plan, marks, blocks, chunk, *rendered[chunk]);
            return *(taken[chunk] = rendered[chunk].get());
        }
        std::unique_lock<std::mutex> lock(mutex);
        if (chunk > writing) {
            writing = chunk;
            room.notify_one();
        }
        {
            const StageTimer idle(limits_.stages, Stage::ListingWait);
            awaited = chunk;
            ready.wait(lock, [&] { return failure || rendered[chunk] != nullptr; });
            awaited = SIZE_MAX;
        }
        if (failure) std::rethrow_exception(failure);
        return *(taken[chunk] = rendered[chunk].get());
    };

    // Room given back by the writer: bytes of a chunk, or all of it once written.
    auto Release = [&](size_t chunk, size_t bytes, bool written) {
        if (workers == 0) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (early[chunk]) {
            if (written) {
                --earlyNow;
                room.notify_one();
            }
            return;
        }
        const bool wasFull = held >= heldLimit;
        held -= std::min(held, bytes);
        if (wasFull && held < heldLimit) room.notify_one();
    };
    struct Frame {
        uint32_t visit;
        uint32_t part;
        uint32_t nextChild;
    };
    std::vector<Frame> stack;
    size_t chunkNow = 0;  // of the visit being written
    // Leaving a chunk for a later one, what of it is still to be written
    // is all that is kept: the directories open in it may stay so for long.
    auto compact = [&](size_t chunk, RenderedChunk& lines) {
        const uint32_t first = plan.chunkStarts[chunk];
        auto remaining = [&](const Frame& frame, size_t& from, size_t& end) {
            const size_t k = lines.firstPart[frame.visit - first];
            from = k + frame.part;
            end = k + lines.Parts(frame.visit - first);
        };
        size_t keep = 0;
        for (size_t f = stack.size(); f-- > 0 && stack[f].visit >= first;) {
            size_t from, end;
            remaining(stack[f], from, end);
            keep += lines.partEnds[end] - lines.partEnds[from];
        }
        const size_t before = lines.Capacity();
        if (before < kCompactedBytes || keep * 2 > lines.Size()) return;
        std::string kept;
        kept.reserve(keep);
        for (size_t f = stack.size(); f-- > 0 && stack[f].visit >= first;) {
            size_t from, end;
            remaining(stack[f], from, end);
            const size_t base = lines.partEnds[from];
            const size_t shift = kept.size();
            lines.ForEachPiece(base, lines.partEnds[end], [&](const char* bytes, size_t size) { kept.append(bytes, size); });
            for (size_t j = from; j <= end; ++j) lines.partEnds[j] = lines.partEnds[j] - base + shift;
        }
        std::vector<std::string> old = std::move(lines.blocks);
        std::vector<std::string> compacted;
        compacted.push_back(std::move(kept));
        lines.SetBlocks(std::move(compacted));
        for (std::string& block : old) blocks.Give(std::move(block));
        Release(chunk, before - lines.Capacity(), false);
    };
    if (!plan.visits.empty()) stack.push_back({0, 0, 1});
    while (!stack.empty()) {
        const Frame frame = stack.back();
        // Visits are written in the order they were planned, but for returns to a directory still open.
        if (frame.visit >= plan.chunkStarts[chunkNow + 1] || frame.visit < plan.chunkStarts[chunkNow])
            chunkNow = static_cast<size_t>(
                std::upper_bound(plan.chunkStarts.begin(), plan.chunkStarts.end(), frame.visit) -
                plan.chunkStarts.begin() - 1);
        const size_t chunk = chunkNow;
        RenderedChunk& lines = chunkOf(chunk);
        const size_t at = lines.firstPart[frame.visit - plan.chunkStarts[chunk]] + frame.part;
        lines.ForEachPiece(lines.partEnds[at], lines.partEnds[at + 1],
                           [&](const char* bytes, size_t size) { out_.Bytes(bytes, size); });
        if (frame.part + 1 < lines.Parts(frame.visit - plan.chunkStarts[chunk])) {
            const uint32_t child = frame.nextChild;
            stack.back().part++;
            stack.back().nextChild += plan.visits[child].subtree;
            if (child >= plan.chunkStarts[chunk + 1]) compact(chunk, lines);
            stack.push_back({child, 0, child + 1});
            continue;
        }
        stack.pop_back();
        if (++lines.finished < plan.chunkStarts[chunk + 1] - plan.chunkStarts[chunk]) continue;
        // Every part of the chunk is written.
        taken[chunk] = nullptr;
        if (workers == 0) {
            for (std::string& block : lines.blocks) blocks.Give(std::move(block));
            rendered[chunk].reset();
            continue;
        }
        const size_t bytes = lines.Capacity();
        std::unique_ptr<RenderedChunk> done;
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = std::move(rendered[chunk]);
        }
        for (std::string& block : done->blocks) blocks.Give(std::move(block));
        done.reset();  // freed outside the lock
        Release(chunk, bytes, true);
    }
}

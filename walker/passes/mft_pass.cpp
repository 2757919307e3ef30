#include "walker/passes/mft_pass.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_attributes.h"
#include "ntfs/file_name.h"
#include "walker/model/record_encoder.h"
#include "walker/passes/batch_pipeline.h"
#include "walker/passes/in_parts.h"
#include "walker/passes/volume_fallback.h"
#include "ntfs/update_sequence.h"

namespace {

// Each batch is read in one piece per run of the $MFT it crosses; a multiple
// of every record size. Large enough that handing batches between threads
// costs little, small enough that the batches in flight take little memory:
// on bench-1m 1 MiB took the pass from 700 to 465 ms cold and from 290 to
// 165 ms warm against 256 KiB, for 1 MiB more at peak.
#ifndef RAWTREE_MFT_BATCH_KIB
#define RAWTREE_MFT_BATCH_KIB 1024
#endif
constexpr size_t kBatchBytes = size_t{RAWTREE_MFT_BATCH_KIB} << 10;
// A smaller $MFT has smaller batches, at least this many of them: the
// batches in flight took 5 MiB, most of the peak, at 100,000 records and
// below. And at least this many a thread: at 300,000 records ten threads'
// batches of 512 KiB take what six threads' of 1 MiB took.
constexpr uint64_t kLeastBatches = 256;
constexpr uint64_t kLeastBatchesAThread = 48;
constexpr size_t kLeastBatchBytes = size_t{128} << 10;

size_t BatchBytes(uint64_t mftBytes, unsigned threads)
{
    const uint64_t least = std::max<uint64_t>(kLeastBatches, uint64_t{threads} * kLeastBatchesAThread);
    size_t bytes = kBatchBytes;
    while (bytes > kLeastBatchBytes && mftBytes / bytes < least) bytes /= 2;
    return bytes;
}

// A record's place in its batch's encoded bytes.
struct EncodedPlace {
    uint32_t offset = 0;
    uint32_t size = 0;  // 0: no model record, slot says why
};

struct MftBatch {
    uint64_t firstRecord = 0;
    size_t recordCount = 0;
    std::vector<uint8_t> bytes;
    std::vector<bool> readAlone;  // read on its own, fixed up already
    // What the parse made of it, packed into the model's chunks when accepted.
    std::vector<uint8_t> encoded;
    std::vector<uint32_t> slots;
    std::vector<EncodedPlace> places;
    std::vector<IndexExtent> extents;
    std::vector<std::pair<size_t, size_t>> extentFields;  // record in the batch, offset in its encoding
    std::vector<std::pair<uint64_t, uint32_t>> rawRecords;  // record, offset of its copy in encoded
    uint64_t names = 0;
};

// The stream bytes the pass reads: up to the initialized size, within what the
// runs map and the bound.
uint64_t PassBytes(const VolumeReader& reader, const MftStream& stream, uint64_t boundBytes)
{
    if (reader.mftRuns.empty() || !stream.dataSize) return 0;
    uint64_t bytes = std::min(stream.initializedSize.value_or(*stream.dataSize), *stream.dataSize);
    const ClusterRun& last = reader.mftRuns.back();
    bytes = std::min(bytes, SaturatingMultiply(last.firstVcn + last.clusterCount, reader.geometry.clusterBytes));
    return std::min(bytes, boundBytes);
}

// The record as the listing reads one on its own: a failed piece then costs
// only the records that fail alone, and the first records get their mirror
// copies.
void ReadRecordAlone(const VolumeReader& reader, MftBatch& batch, size_t i)
{
    const uint32_t recordBytes = reader.geometry.fileRecordBytes;
    std::vector<uint8_t> record = ReadFileRecordFromVolume(reader, batch.firstRecord + i);
    std::memcpy(batch.bytes.data() + i * recordBytes, record.data(), recordBytes);
    reader.buffers.Give(std::move(record));
    batch.readAlone[i] = true;
}

void ReadBatch(const VolumeReader& reader, MftBatch& batch)
{
    const uint32_t recordBytes = reader.geometry.fileRecordBytes;
    batch.bytes.resize(batch.recordCount * recordBytes);
    batch.readAlone.assign(batch.recordCount, false);
    // The mirrored records first, so that the reads still follow the stream.
    const size_t mirrored = static_cast<size_t>(
        std::min<uint64_t>(batch.recordCount, reader.mirroredRecords - std::min(reader.mirroredRecords, batch.firstRecord)));
    for (size_t i = 0; i < mirrored; ++i) ReadRecordAlone(reader, batch, i);
    const size_t rest = (batch.recordCount - mirrored) * recordBytes;
    const StreamCounts counts = ReadStreamInto(reader, reader.mftRuns, (batch.firstRecord + mirrored) * recordBytes,
                                               rest, batch.bytes.data() + mirrored * recordBytes);
    if (counts.bytesRead == rest) return;
    for (size_t i = mirrored; i < batch.recordCount; ++i) ReadRecordAlone(reader, batch, i);
}

// Fills the batch from what the system holds in memory; false when some of
// it is not there, or must be read another way (the mirrored records, a hole
// in the runs), for ReadBatch to read in order.
bool ReadBatchIfCached(const VolumeReader& reader, MftBatch& batch)
{
    if (batch.firstRecord < reader.mirroredRecords) return false;
    const uint32_t recordBytes = reader.geometry.fileRecordBytes;
    const uint64_t offset = batch.firstRecord * recordBytes;
    const size_t size = batch.recordCount * recordBytes;
    batch.bytes.resize(size);
    batch.readAlone.assign(batch.recordCount, false);
    bool whole = true;
    uint64_t covered = offset;
    ForEachPieceOnVolume(reader.geometry.clusterBytes, reader.mftRuns, offset, size,
                         [&](uint64_t streamOffset, int64_t volumeOffset, uint64_t length) {
                             if (!whole || streamOffset != covered) {
                                 whole = false;
                                 return;
                             }
                             uint8_t* out = batch.bytes.data() + (streamOffset - offset);
                             whole = ReadVolumeIfCached(*reader.volume, volumeOffset, out, length) == length;
                             covered += length;
                         });
    return whole && covered == offset + size;
}

// Asks for the batch's pieces; false, asking nothing, when they are in memory already.
bool HintBatch(const VolumeReader& reader, uint64_t firstRecord, uint64_t recordCount)
{
    const uint32_t recordBytes = reader.geometry.fileRecordBytes;
    std::vector<std::pair<int64_t, uint64_t>> pieces;
    ForEachPieceOnVolume(reader.geometry.clusterBytes, reader.mftRuns, firstRecord * recordBytes,
                         recordCount * recordBytes,
                         [&](uint64_t, int64_t volumeOffset, uint64_t length) { pieces.emplace_back(volumeOffset, length); });
    if (!pieces.empty() && VolumeEndIsCached(*reader.volume, pieces.back().first, pieces.back().second)) return false;
    for (const auto& [volumeOffset, length] : pieces) HintVolumeRead(*reader.volume, volumeOffset, length);
    return true;
}

// Tells the media the whole $MFT the pass reads, for a form that can begin
// its own work on it long before the hints of each batch come.
void HintMftLater(const VolumeReader& reader, uint64_t records)
{
    ForEachPieceOnVolume(reader.geometry.clusterBytes, reader.mftRuns, 0, records * reader.geometry.fileRecordBytes,
                         [&](uint64_t, int64_t volumeOffset, uint64_t length) {
                             HintVolumeReadLater(*reader.volume, volumeOffset, length);
                         });
}

uint64_t NameItems(const uint8_t* encoded)
{
    uint64_t names = 0;
    ForEachRecordItem(encoded, [&](const RecordItem& item) { names += item.kind == ItemKind::Name; });
    return names;
}

void ParseBatch(uint32_t recordBytes, uint32_t clusterBytes, MftBatch& batch)
{
    batch.slots.assign(batch.recordCount, VolumeModel::kNotHeld);
    batch.places.assign(batch.recordCount, EncodedPlace{});
    batch.encoded.clear();
    batch.extents.clear();
    batch.extentFields.clear();
    batch.rawRecords.clear();
    batch.names = 0;
    std::vector<ByteSpan> attributes;
    std::vector<size_t> fields;
    for (size_t i = 0; i < batch.recordCount; ++i) {
        uint8_t* bytes = batch.bytes.data() + i * recordBytes;
        // The copy from the page cache has left the batch out of the
        // processor's caches, and a record is read in jumps the processor
        // does not foresee: the next record asked for while this one is parsed.
        if (i + 1 < batch.recordCount) {
            const uint8_t* next = bytes + recordBytes;
            for (size_t line = 0; line < recordBytes; line += 64) __builtin_prefetch(next + line);
        }
        if (!batch.readAlone[i]) ApplyUpdateSequence(bytes, recordBytes);
        const ByteSpan record{bytes, recordBytes};
        if (!HasFileRecordSignature(record)) {
            batch.slots[i] = VolumeModel::kNotFileRecord;
            continue;
        }
        if ((LoadU16(record, FileRecordHeader::Flags) & FILE_RECORD_IN_USE) == 0) {
            batch.slots[i] = VolumeModel::kNotInUse;
            continue;
        }
        RecordAttributes(record, attributes);
        const bool listed = FindAttributeList(attributes) != nullptr;
        if (listed || LoadU64(record, FileRecordHeader::BaseRecordReference) != 0) {
            batch.rawRecords.emplace_back(batch.firstRecord + i, static_cast<uint32_t>(batch.encoded.size()));
            AppendKeptRecord(record, attributes, batch.encoded);
        }
        if (listed) {
            batch.slots[i] = VolumeModel::kToAssemble;
            batch.names += 2;  // a guess at its own names; the links are counted again when built
            continue;
        }
        fields.clear();
        const size_t offset = batch.encoded.size();
        EncodeRecord(record, attributes, clusterBytes, {batch.encoded, batch.extents, 0, &fields});
        batch.places[i] = {static_cast<uint32_t>(offset), static_cast<uint32_t>(batch.encoded.size() - offset)};
        for (size_t field : fields) batch.extentFields.emplace_back(i, field - offset);
        batch.names += NameItems(batch.encoded.data() + offset);
    }
}

// Packs the batch into the model; false when it does not fit the budget.
// The links are reserved with it, to be built once every batch is in.
bool AcceptBatch(VolumeModel& model, MftBatch& batch, size_t& linkBytes)
{
    // A link and its holder while they are built, and a start per record.
    const size_t links = batch.names * (sizeof(ParentLink) + sizeof(uint32_t)) + batch.recordCount * sizeof(uint32_t);
    const size_t other = batch.extents.size() * sizeof(IndexExtent) + links + batch.rawRecords.size() * 16;
    // The chunks the encoded bytes take, with room for a chunk left part full.
    const size_t packed = batch.encoded.size() + Arena::kChunkBytes;
    if (!model.Reserve(other + packed)) return false;
    model.Release(packed);  // counted by the arena as it grows
    linkBytes += links;
    Arena& arena = model.Bytes();
    std::vector<IndexExtent>& extents = model.Extents();
    const uint32_t extentBase = static_cast<uint32_t>(extents.size());
    for (size_t i = 0; i < batch.recordCount; ++i) {
        const EncodedPlace place = batch.places[i];
        uint32_t slot = batch.slots[i];
        if (place.size != 0) slot = arena.CopyIn(batch.encoded.data() + place.offset, place.size);
        model.SetSlot(batch.firstRecord + i, slot);
        batch.slots[i] = slot;
    }
    for (const auto& [i, offset] : batch.extentFields) {
        uint8_t* at = arena.At(batch.slots[i] + static_cast<uint32_t>(offset));
        uint32_t value;
        std::memcpy(&value, at, 4);
        value += extentBase;
        std::memcpy(at, &value, 4);
    }
    for (IndexExtent& extent : batch.extents) extents.push_back(std::move(extent));
    for (const auto& [record, offset] : batch.rawRecords) {
        uint32_t length;
        std::memcpy(&length, batch.encoded.data() + offset, 4);
        model.KeepRawRecord(record, arena.CopyIn(batch.encoded.data() + offset, 4 + size_t{length}));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Parent links, by directory.

// Calls visit(parentReference, nameOrdinal) for each name of a record
// that names its directory, in record order.
template <typename Visit>
void ForEachRawName(ByteSpan record, Visit visit)
{
    uint16_t ordinal = 0;
    for (ByteSpan attribute : RecordAttributes(record)) {
        if (AttributeType(attribute) != FILE_NAME) continue;
        const uint16_t nameOrdinal = ordinal++;
        std::optional<ByteSpan> value = IsResident(attribute) ? ResidentValue(attribute) : std::nullopt;
        if (!value || !Fits(*value, 0, FileNameValue::Name) || !IsListedNamespace(*value)) continue;
        visit(LoadU64(*value, FileNameValue::ParentReference), nameOrdinal);
    }
}

template <typename Visit>
void ForEachModelName(const uint8_t* bytes, Visit visit)
{
    uint16_t ordinal = 0;
    ForEachRecordItem(bytes, [&](const RecordItem& item) {
        if (item.kind != ItemKind::Name && item.kind != ItemKind::Nameless) return;
        const uint16_t nameOrdinal = ordinal++;
        if (item.kind == ItemKind::Name) visit(item.parentReference, nameOrdinal);
    });
}

// Calls visit(parent, link, holder) for every name of the records [first,
// end) that the model holds.
template <typename Visit>
void ForEachParentLink(const VolumeModel& model, uint64_t first, uint64_t end, Visit visit)
{
    const auto& raw = model.RawRecords();
    auto nextRaw = std::lower_bound(raw.begin(), raw.end(), first,
                                    [](const auto& kept, uint64_t record) { return kept.first < record; });
    end = std::min<uint64_t>(end, model.RecordSlots());
    for (uint64_t holder = first; holder < end && holder <= UINT32_MAX; ++holder) {
        while (nextRaw != raw.end() && nextRaw->first < holder) ++nextRaw;
        auto link = [&](uint64_t file) {
            return [&, file](uint64_t parent, uint16_t ordinal) {
                const uint64_t parentRecord = parent & FileReference::RecordNumberMask;
                if (parentRecord >= model.RecordSlots() || file > UINT32_MAX) return;  // past any slot
                visit(static_cast<uint32_t>(parentRecord),
                      ParentLink{static_cast<uint32_t>(file),
                                 static_cast<uint16_t>(parent >> FileReference::SequenceNumberShift), ordinal},
                      static_cast<uint32_t>(holder));
            };
        };
        if (nextRaw != raw.end() && nextRaw->first == holder) {
            // Its own names in its own record order, whatever its list put together.
            const ByteSpan record = model.RawRecordAt(nextRaw->second);
            const uint64_t base = LoadU64(record, FileRecordHeader::BaseRecordReference);
            ForEachRawName(record, link(base == 0 ? holder : base & FileReference::RecordNumberMask));
        } else if (model.IsHeld(holder)) {
            ByteReader in(model.Record(holder));
            const RecordHeader header = ReadRecordHeader(in);
            const uint64_t file = header.kind & RECORD_KIND_EXTENSION ? header.baseRecord : holder;
            ForEachModelName(model.Record(holder), link(file));
        }
    }
}

// Which names of the records held as model records (not kept as read) the
// index of the directory they name lists: a bit for each of a record's first
// $FILE_NAMEs. A name listed there is never a recovered entry, so it needs no
// link; any name not marked keeps one, and the listing tells it as before.
constexpr unsigned kMarkedNames = 4;

class ListedNames {
public:
    explicit ListedNames(uint64_t records) : bits_(static_cast<size_t>((records * kMarkedNames + 63) / 64), 0) {}
    static constexpr size_t BytesFor(uint64_t records)
    {
        return static_cast<size_t>((records * kMarkedNames + 63) / 64) * sizeof(uint64_t);
    }

    // From several threads at once.
    void Mark(uint64_t record, unsigned ordinal)
    {
        const uint64_t bit = record * kMarkedNames + ordinal;
        std::atomic_ref<uint64_t>(bits_[static_cast<size_t>(bit / 64)])
            .fetch_or(uint64_t{1} << (bit % 64), std::memory_order_relaxed);
    }
    bool Marked(uint64_t record, unsigned ordinal) const
    {
        if (ordinal >= kMarkedNames) return false;
        const uint64_t bit = record * kMarkedNames + ordinal;
        return (bits_[static_cast<size_t>(bit / 64)] >> (bit % 64) & 1) != 0;
    }

private:
    std::vector<uint64_t> bits_;
};

// Marks the names of an entry's record that a link to the directory would
// give and that the entry lists: those naming the directory, its sequence
// number too, whose hash is the entry's (as the listing matches them).
void MarkEntryNames(const VolumeModel& model, uint64_t directory, uint16_t sequence, const StoredEntry& entry,
                    ListedNames& listed)
{
    const uint64_t file = entry.record;
    if (file >= model.RecordSlots() || !model.IsHeld(file) || model.RawRecord(file)) return;
    ByteReader in(model.Record(file));
    const RecordHeader header = ReadRecordHeader(in);
    if (header.kind & RECORD_KIND_EXTENSION) return;
    std::optional<uint32_t> entryHash;
    if (entry.ownName) entryHash = entry.nameHash;
    std::array<std::pair<unsigned, uint32_t>, kMarkedNames> named;  // ordinal and hash of each name of the directory
    size_t namedCount = 0;
    unsigned fileNames = 0, names = 0;
    const uint64_t reference = directory | uint64_t{sequence} << FileReference::SequenceNumberShift;
    for (uint64_t i = 0; i < header.itemCount; ++i) {
        const RecordItem item = ReadRecordItem(in);
        if (item.kind != ItemKind::Name && item.kind != ItemKind::Nameless) continue;
        const unsigned ordinal = fileNames++;
        if (item.kind != ItemKind::Name) continue;
        if (!entry.ownName && names++ == entry.nameOrdinal) entryHash = item.nameHash;
        if (item.parentReference == reference && ordinal < kMarkedNames) named[namedCount++] = {ordinal, item.nameHash};
    }
    if (!entryHash) return;
    for (size_t k = 0; k < namedCount; ++k)
        if (named[k].second == *entryHash) listed.Mark(file, named[k].first);
}

// Marks the names that the held directory's own index lists, when the model
// holds all of that index.
void MarkListedNames(const VolumeModel& model, uint64_t directory, ListedNames& listed)
{
    if (!model.IsHeld(directory)) return;
    ByteReader in(model.Record(directory));
    const RecordHeader header = ReadRecordHeader(in);
    if ((header.flags & FILE_RECORD_IS_DIRECTORY) == 0) return;
    std::array<std::pair<const uint8_t*, uint64_t>, 8> lists;
    size_t count = 0;
    for (uint64_t i = 0; i < header.itemCount; ++i) {
        const RecordItem item = ReadRecordItem(in);
        std::pair<const uint8_t*, uint64_t> entries;
        if (item.kind == ItemKind::IndexRoot) {
            entries = {item.entries, item.entryBytes};
        } else if (item.kind == ItemKind::IndexAllocation) {
            const IndexExtent& extent = model.Extents()[item.extent];
            if (!extent.indexed) return;  // its blocks are read as it is listed
            entries = {extent.entries, extent.entryBytes};
        } else {
            continue;
        }
        if (count == lists.size()) return;  // more than a sound directory has: its links told as they are listed
        lists[count++] = entries;
    }
    for (size_t k = 0; k < count; ++k) {
        ByteReader entries(lists[k].first);
        while (entries.Position() < lists[k].first + lists[k].second)
            MarkEntryNames(model, directory, header.sequenceNumber, ReadStoredEntry(entries), listed);
    }
}

// Whether a link not marked listed may ever be asked for: the listing asks
// for a held directory's links by its own sequence number only.
bool MayBeAskedFor(const VolumeModel& model, uint32_t parent, const ParentLink& link)
{
    if (!model.IsHeld(parent)) return true;
    ByteReader in(model.Record(parent));
    const RecordHeader header = ReadRecordHeader(in);
    return (header.flags & FILE_RECORD_IS_DIRECTORY) != 0 && header.sequenceNumber == link.parentSequence;
}

struct HeldLink {
    uint32_t parent;
    ParentLink link;
    uint32_t holder;
};

// The arena's chunks packed on the threads, each in fresh room, put in place
// in order. Room for one more chunk than the threads make at once, taken
// here, in the calling thread's heap, where the arena lies, then the chunks
// put in place given back for the next: no more memory than that.
void PackRecords(VolumeModel& model, const std::vector<uint16_t>& sizes, unsigned threads, StageWaits waits)
{
    const VolumeModel::Pack pack = model.PlanPack(sizes);
    if (pack.end > model.Bytes().End()) return;  // records never move up; none is moved
    const size_t chunks = pack.Chunks();
    const size_t workers = std::min(chunks, size_t{std::max(1u, threads)});
    const size_t ahead = std::min(chunks, workers + 1);
    std::vector<std::unique_ptr<uint8_t[]>> spare(ahead), made(chunks);
    for (auto& bytes : spare) bytes.reset(new uint8_t[Arena::kChunkBytes]);
    std::mutex lock;
    std::condition_variable room;
    size_t next = 0, placed = 0;
    EachOnThread(workers, [&](size_t) {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            room.wait(hold, [&] { return next >= chunks || next < placed + ahead; });
            if (next >= chunks) return;
            const size_t chunk = next++;
            std::unique_ptr<uint8_t[]> bytes = std::move(spare.back());
            spare.pop_back();
            hold.unlock();
            model.PackChunk(pack, sizes, chunk, bytes.get());
            hold.lock();
            made[chunk] = std::move(bytes);
            const size_t before = placed;
            for (; placed < chunks && made[placed]; ++placed)
                spare.push_back(model.PutChunk(placed, std::move(made[placed])));
            if (placed != before) room.notify_all();
        }
    }, waits);
    model.EndPack(pack);
}

// The root entries referred to their names on the pass's threads, in parts.
// The records are packed over the bytes saved only where those are many:
// on the bench volumes with few directories a sixtieth of the arena, for
// which packing every record took as long as the rewriting.
void ReferRootEntries(VolumeModel& model, const PassSettings& settings)
{
    if (!model.MayReferRootEntries()) return;
    const uint64_t records = model.RecordSlots();
    std::vector<VolumeModel::RootNames> found(PartCount(settings.threads, records));
    std::vector<size_t> saved(found.size());
    std::vector<uint16_t> sizes(static_cast<size_t>(records));
    const StageWaits waits{settings.stages, Stage::MftWait};
    InNumberedParts(settings.threads, records, [&](size_t part, uint64_t first, uint64_t end) {
        model.FindRootNames(first, end, found[part], sizes);
    }, waits);
    InNumberedParts(settings.threads, records, [&](size_t part, uint64_t, uint64_t) {
        std::vector<uint8_t> scratch;
        saved[part] = model.RewriteRoots(found[part], scratch, sizes);
        found[part] = {};
    }, waits);
    size_t total = 0;
    for (size_t bytes : saved) total += bytes;
    if (total >= model.Bytes().End() / 32) PackRecords(model, sizes, settings.threads, waits);
}

}  // namespace

void BuildParentLinks(VolumeModel& model, size_t reservedBytes, const PassSettings& settings)
{
    const StageTimer timer(settings.stages, Stage::Links, true);
    model.Release(reservedBytes);
    if (model.RecordSlots() == 0) return;
    const uint64_t records = model.RecordSlots();
    // The parts' work is uneven (records with many names or kept as read lie
    // together, and so do large directories), and the threads share them out
    // as they go; on two processors four threads took 21 against two
    // threads' 30 ms at 1,000,000 names. One thread stays one.
    const unsigned parts = settings.threads > 1 ? std::max(settings.threads, 4u) : 1;
    if (!model.Reserve(ListedNames::BytesFor(records))) return;  // none recovered
    // Links only for the names that their directories' indexes do not list:
    // in a sound volume few, where a link for every name took 8 to 16 bytes
    // a record as they were built, the most of any step at its peak.
    std::vector<std::vector<HeldLink>> found(PartCount(parts, records));
    const StageWaits waits{settings.stages, Stage::LinksWait};
    {
        ListedNames listed(records);
        InParts(parts, records, [&](uint64_t first, uint64_t end) {
            for (uint64_t directory = first; directory < end; ++directory) MarkListedNames(model, directory, listed);
        }, waits);
        InNumberedParts(parts, records, [&](size_t part, uint64_t first, uint64_t end) {
            ForEachParentLink(model, first, end, [&](uint32_t parent, const ParentLink& link, uint32_t holder) {
                if (holder == link.record && listed.Marked(holder, link.nameOrdinal)) return;
                if (MayBeAskedFor(model, parent, link)) found[part].push_back({parent, link, holder});
            });
        }, waits);
    }
    model.Release(ListedNames::BytesFor(records));
    size_t count = 0;
    for (const auto& part : found) count += part.size();
    if (!model.Reserve(count * (sizeof(HeldLink) + sizeof(ParentLink) + 2 * sizeof(uint32_t)) +
                       VolumeModel::LinkTableBytes(records)))
        return;
    std::vector<HeldLink> held;
    held.reserve(count);
    for (auto& part : found) {
        held.insert(held.end(), part.begin(), part.end());
        part = {};
    }
    // A name's holder and ordinal are its own: no two links are equal.
    auto key = [](const HeldLink& held) {
        return std::tie(held.parent, held.link.parentSequence, held.link.record, held.holder, held.link.nameOrdinal);
    };
    std::sort(held.begin(), held.end(), [&](const HeldLink& a, const HeldLink& b) { return key(a) < key(b); });
    std::vector<uint32_t> parents(count), holders(count);
    std::vector<ParentLink> links(count);
    for (size_t i = 0; i < count; ++i) {
        parents[i] = held[i].parent;
        links[i] = held[i].link;
        holders[i] = held[i].holder;
    }
    held = {};
    model.Release(count * sizeof(HeldLink));
    model.SetParentLinks(records, parents, std::move(links), holders);
}

size_t ReadMftPass(const VolumeReader& reader, const MftStream& stream, uint64_t boundBytes, VolumeModel& model,
                   const PassSettings& settings, PassProgress& progress)
{
    const StageTimer timer(settings.stages, Stage::MftPass, true);
    const uint32_t recordBytes = reader.geometry.fileRecordBytes;
    model.Reset(PassBytes(reader, stream, boundBytes) / recordBytes, settings.budgetBytes);
    const uint64_t records = model.RecordSlots();
    progress.mftBytes = records * recordBytes;
    size_t linkBytes = 0;
    if (records > 0) {
        HintMftLater(reader, records);
        const uint64_t perBatch = std::max<uint64_t>(1, BatchBytes(records * recordBytes, settings.threads) / recordBytes);
        const size_t batches = static_cast<size_t>((records + perBatch - 1) / perBatch);
        SparePool<std::vector<uint8_t>> inputs;
        auto place = [&](size_t i, MftBatch& batch) {
            batch.firstRecord = i * perBatch;
            batch.recordCount = static_cast<size_t>(std::min(perBatch, records - batch.firstRecord));
            if (batch.bytes.capacity() == 0) batch.bytes = inputs.Take();
        };
        RunBatchPipeline<MftBatch>(
            // A batch read for each worker, and more parsed ahead of their
            // acceptance, which hold only what the parse made of them: a
            // batch read past the workers' took 1 MiB more at 300,000 names
            // and measured no faster.
            batches, settings.threads, settings.threads,
            [&](size_t i) {
                // Asked for ahead of its read, so that the disk has several in hand.
                const StageTimer timer(settings.stages, Stage::ReadHints);
                return HintBatch(reader, i * perBatch, std::min(perBatch, records - i * perBatch));
            },
            [&](size_t i, MftBatch& batch) {
                const StageTimer timer(settings.stages, Stage::MftCachedRead);
                place(i, batch);
                return ReadBatchIfCached(reader, batch);
            },
            [&](size_t i, MftBatch& batch) {
                const StageTimer timer(settings.stages, Stage::MftRead);
                place(i, batch);
                ReadBatch(reader, batch);
                return true;
            },
            [&](size_t, MftBatch& batch) {
                const StageTimer timer(settings.stages, Stage::MftParse);
                ParseBatch(recordBytes, reader.geometry.clusterBytes, batch);
                inputs.Give(batch.bytes);
            },
            [&](size_t, MftBatch& batch) {
                const StageTimer timer(settings.stages, Stage::MftAccept);
                progress.Add(batch.recordCount * recordBytes);
                return AcceptBatch(model, batch, linkBytes);
            },
            NoPass{}, {settings.stages, Stage::MftWait}, size_t{settings.threads} + 1);
        // Let go before the pack takes room of its own.
        inputs.Clear();
        const StageTimer referring(settings.stages, Stage::MftRootEntries);
        ReferRootEntries(model, settings);
    }
    return linkBytes;
}

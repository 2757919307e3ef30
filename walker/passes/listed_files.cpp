/*
 * Turns records marked as waiting for their attribute list into single model records, in steps
 * that share one vector of ListedFile. FilesToAssemble picks the files and reserves room for lists
 * outside their record, ListPieces and ReadListPiece fill those lists in volume order, and
 * AssembleListedFiles encodes each file and gives the room back. The pieces point into the vector,
 * so it must not be resized until the last piece is read.
 */
#include "walker/passes/listed_files.h"

#include <algorithm>
#include <cstring>

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_attributes.h"
#include "walker/model/record_encoder.h"
#include "walker/passes/volume_fallback.h"

std::vector<ListedFile> FilesToAssemble(VolumeModel& model)
{
    std::vector<ListedFile> files;
    for (const auto& [record, address] : model.RawRecords()) {
        if (model.Slot(record) != VolumeModel::kToAssemble) continue;
        model.SetSlot(record, VolumeModel::kNotHeld);  // unless it is put together
        const std::vector<ByteSpan> attributes = RecordAttributes(model.RawRecordAt(address));
        // Not null: the $MFT pass sets kToAssemble only on records in which it found a list.
        const ByteSpan* list = FindAttributeList(attributes);
        ListedFile file{record, {}, 0, {}, 0};
        // A resident list leaves runs empty and bytes at 0, by which AssembleFile knows to use the
        // source as given.
        if (!IsResident(*list) && Fits(*list, 0, AttributeHeader::NonResidentHeaderSize)) {
            file.runs = DecodeRunList(*list);
            file.bytes = static_cast<size_t>(std::min<uint64_t>(LoadU64(*list, AttributeHeader::DataSize),
                                                                ATTRIBUTE_LIST_LIMIT));
            if (!model.Reserve(file.bytes)) continue;
            file.listValue.resize(file.bytes);
        }
        files.push_back(std::move(file));
    }
    return files;
}

std::vector<ListPiece> ListPieces(std::vector<ListedFile>& files, uint32_t clusterBytes)
{
    std::vector<ListPiece> pieces;
    for (ListedFile& file : files) {
        ForEachPieceOnVolume(clusterBytes, file.runs, 0, file.bytes,
                             [&](uint64_t streamOffset, int64_t volumeOffset, uint64_t length) {
                                 pieces.push_back({volumeOffset, length, &file, streamOffset});
                                 ++file.piecesToRead;
                             });
    }
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const ListPiece& a, const ListPiece& b) { return a.volumeOffset < b.volumeOffset; });
    return pieces;
}

void ReadListPiece(const VolumeReader& reader, const ListPiece& piece)
{
    // What cannot be read stays zero, as the value was made.
    ListedFile& file = *piece.file;
    ReadVolumeInto(*reader.volume, piece.volumeOffset, file.listValue.data() + piece.streamOffset,
                   static_cast<size_t>(piece.length));
    // Counts reads tried, not reads that succeeded, so an unreadable piece does not hold its file
    // back. The count is not atomic: pieces of one file must not be read on two threads at once.
    --file.piecesToRead;
}

namespace {

void AssembleFile(const VolumeReader& reader, VolumeModel& model, const AttributeListSource& source,
                  ListedFile& file)
{
    const ByteSpan raw = *model.RawRecord(file.record);
    AttributeListSource withList = source;
    if (!file.runs.empty() || file.bytes != 0) {
        withList.value = [&file](ByteSpan, size_t limit) {
            return std::vector<uint8_t>(file.listValue.begin(),
                                        file.listValue.begin() + std::min(limit, file.listValue.size()));
        };
    }
    const FileAttributes attributes = CollectFileAttributes(file.record, raw, IsListedType, withList);
    std::vector<uint8_t> encoded;
    std::vector<IndexExtent> extents;
    // Extents are numbered from the present end of the model's, so with 40 there already this
    // file's first is 40. They must be appended below before another file is encoded.
    EncodeRecord(raw, attributes.inOrder, reader.geometry.clusterBytes,
                 {encoded, extents, static_cast<uint32_t>(model.Extents().size()), nullptr});
    // Room for a new chunk, which the arena counts once it has it.
    if (encoded.size() > Arena::kChunkBytes || !model.Reserve(Arena::kChunkBytes + extents.size() * sizeof(IndexExtent)))
        return;
    // The slot has been kNotHeld since FilesToAssemble, so the return above leaves the file that
    // way.
    model.SetSlot(file.record, model.Bytes().CopyIn(encoded.data(), encoded.size()));
    model.Release(Arena::kChunkBytes);
    for (IndexExtent& extent : extents) model.Extents().push_back(std::move(extent));
}

}  // namespace

void AssembleListedFiles(const VolumeReader& reader, VolumeModel& model, std::vector<ListedFile>& files)
{
    const AttributeListSource source = ModelListSource(reader, model);
    for (ListedFile& file : files) {
        // A list whose reads the budget cut short is left to the listing.
        if (file.piecesToRead == 0) AssembleFile(reader, model, source, file);
        // Pairs with the reservation in FilesToAssemble, whether or not the file was put together.
        if (file.bytes != 0) model.Release(file.bytes);
        file.listValue = {};
    }
}

// Files whose $ATTRIBUTE_LIST spreads their attributes over several records:
// the $MFT pass keeps their records as read, the index pass reads the lists
// that lie outside them in its sweep over the volume, and then each file is
// put together into one model record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "walker/model/volume_model.h"
#include "ntfs/volume_reader.h"

struct ListedFile {
    uint64_t record;
    std::vector<ClusterRun> runs;  // of a list outside the record
    size_t bytes = 0;              // the list's bytes there
    std::vector<uint8_t> listValue;
    size_t piecesToRead = 0;  // of the list outside the record; the file waits for them
};

// The files to put together, their lists' room reserved in the budget; a
// list that does not fit is left to the listing, which reads the file itself.
std::vector<ListedFile> FilesToAssemble(VolumeModel& model);

// One read of a list outside its record, at its place on the volume.
struct ListPiece {
    int64_t volumeOffset;
    uint64_t length;
    ListedFile* file;
    uint64_t streamOffset;
};
// The reads of every such list, in volume order.
std::vector<ListPiece> ListPieces(std::vector<ListedFile>& files, uint32_t clusterBytes);
void ReadListPiece(const VolumeReader& reader, const ListPiece& piece);

// Puts each file whose list is read together, with the extension records
// the model holds; their index extents are appended to the model's.
void AssembleListedFiles(const VolumeReader& reader, VolumeModel& model, std::vector<ListedFile>& files);

// What the listing reads itself, a record or a block at a time, where the
// passes could not: records past the model's budget or not in use, and the
// blocks of extents the index pass left out. They are parsed as the passes
// parse, into the model's form.
#pragma once

#include "ntfs/file_attributes.h"
#include "walker/model/record_encoder.h"
#include "walker/model/volume_model.h"
#include "ntfs/volume_reader.h"

// Extension records from the model's copies where it holds them, otherwise
// from the volume; attribute values from the volume.
AttributeListSource ModelListSource(const VolumeReader& reader, const VolumeModel& model);

// Reads the $I30 bitmap an extent still lacks.
void ReadPendingBitmap(const VolumeReader& reader, ExtentBlocks& extent);

// Where the last of the block's bytes that a run maps on the volume ends, the
// block at stream byte offset: INDEX_BLOCK_SIZE but for a block the runs end
// inside (or that ends in a hole), whose last bytes read as zeros.
uint32_t MappedBlockBytes(uint32_t clusterBytes, const std::vector<ClusterRun>& runs, uint64_t offset);

// A block as read, mapped bytes of it by its runs: fixed up and its entries
// appended to out; false when it lacks its signature. A block the runs end
// inside is walked only as far as its stretches are whole and fix up, so
// that no entry is made of the zeros past them.
bool EncodeReadBlock(uint8_t* block, uint32_t mapped, const NameMatcher* match, ByteWriter& out);

// Names entries after the model's records, as the index pass does.
NameMatcher ModelNameMatcher(const VolumeModel& model);

ListingFallback VolumeFallback(const VolumeReader& reader, const VolumeModel& model);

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

// Names entries after the model's records, as the index pass does.
NameMatcher ModelNameMatcher(const VolumeModel& model);

ListingFallback VolumeFallback(const VolumeReader& reader, const VolumeModel& model);

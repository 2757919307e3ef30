// The first pass: the $MFT read once, in order, in large reads, each record
// parsed once, on several threads, into its model record; and, after the
// index pass, the parent links of the names that their directories' indexes
// do not list, sorted by directory. Files whose attributes an
// $ATTRIBUTE_LIST spreads over several records are kept as read, to be put
// together once their lists are read (listed_files.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntfs/mft.h"
#include "walker/model/volume_model.h"
#include "walker/passes/pass_settings.h"
#include "ntfs/volume_reader.h"

// Reads records [0, initialized size / record size) of the stream that
// reader.mftRuns maps, within its first boundBytes, into model, as far as
// the budget allows. A piece that cannot be read whole is read again record
// by record, so a bad sector costs only the records on it. Returns the room
// reserved for the parent links.
size_t ReadMftPass(const VolumeReader& reader, const MftStream& stream, uint64_t boundBytes, VolumeModel& model,
                   const PassSettings& settings, PassProgress& progress);

// The parent links, by directory, in the room reservedBytes that the $MFT pass
// reserved: once the index pass is done, so that its working memory and the
// links are never taken at once. They do not change with what it adds: a file
// put together from several records is linked by its records as read. A name
// that its directory's index, all held, lists has none: it is never a
// recovered entry, and such links were most of the run's peak.
void BuildParentLinks(VolumeModel& model, size_t reservedBytes, const PassSettings& settings);

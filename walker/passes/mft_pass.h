// The first pass: the $MFT read once, in order, in large reads, each record
// parsed once, on several threads, into its model record, and the parent
// links of every name sorted by directory. Files whose attributes an
// $ATTRIBUTE_LIST spreads over several records are kept as read, to be put
// together once their lists are read (listed_files.h).
#pragma once

#include <cstdint>

#include "ntfs/mft.h"
#include "walker/model/volume_model.h"
#include "walker/passes/pass_settings.h"
#include "ntfs/volume_reader.h"

// Reads records [0, initialized size / record size) of the stream that
// reader.mftRuns maps, within its first boundBytes, into model, as far as
// the budget allows. A piece that cannot be read whole is read again record
// by record, so a bad sector costs only the records on it.
void ReadMftPass(const VolumeReader& reader, const MftStream& stream, uint64_t boundBytes, VolumeModel& model,
                 const PassSettings& settings, PassProgress& progress);

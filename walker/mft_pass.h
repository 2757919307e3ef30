// The $MFT read in one pass before the walk: the records in use go into the
// walk's MftTable, read through the $MFT's runs in large pieces in stream
// order, instead of one read per record in walk order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "walker/mft.h"
#include "walker/walk_context.h"

// Reads records [0, initialized size / record size) of the stream that
// walk.mftRuns maps, within its first boundBytes and as far as budgetBytes allow. A
// piece that cannot be read whole is read again record by record, so a bad
// sector costs only the records on it. Then asks the volume to read ahead
// the directories' index blocks, in volume order.
void ReadMftInOnePass(WalkContext& walk, const MftStream& stream, uint64_t boundBytes, size_t budgetBytes);

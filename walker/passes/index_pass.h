// The second pass: every in-use $I30 block of every directory in the model,
// read in volume order in large reads, each parsed once, on several threads,
// into the entries its directory's listing prints.
#pragma once

#include <cstdint>
#include <optional>

#include "walker/model/volume_model.h"
#include "walker/passes/pass_settings.h"
#include "ntfs/volume_reader.h"

// deviceBytes bounds what can be read at all: blocks wholly past it read as
// zeros, so they end their extent without a read.
void ReadIndexPass(const VolumeReader& reader, std::optional<uint64_t> deviceBytes, VolumeModel& model,
                   const PassSettings& settings, PassProgress& progress);

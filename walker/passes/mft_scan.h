// The volume read once, in order, for the $MFT's records, when record 0 is
// lost in both copies: what ntfs/mft_rebuild.h makes the $MFT's runs of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ntfs/mft_rebuild.h"
#include "ntfs/volume_reader.h"
#include "walker/passes/pass_settings.h"

struct MftScan {
    std::vector<MftPlace> places;  // in volume order
    // The places took the room allowed them here: nothing past it was looked at.
    std::optional<uint64_t> fullAt;
};

// Reads the volume's first scanBytes in large pieces, ascending, the pieces
// ahead hinted, and finds the place of every unit that holds a record.
// The places take at most roomBytes.
MftScan ScanForMftRecords(const VolumeReader& reader, const MftMapShape& shape, uint64_t scanBytes,
                          size_t roomBytes, const PassSettings& settings, PassProgress& progress);

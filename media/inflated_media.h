// Media whose units (a compressed qcow2 image's clusters, a stream-optimised
// VMDK's grains) its library unpacks whole, each time it is asked for any of
// their bytes. The units are read through a pool of the library's handles,
// one unit at a time, by a helper for each processor the run may use, ahead
// of the reads as the passes announce them (WillRead), into a cache that
// every reader shares; reads on any thread take them from there.
#pragma once

#include <cstdint>
#include <memory>

#include "media/media.h"

class PooledMedia;

// unitBytes: the form's unit, or a multiple of it; mostHelpers: as many as
// the pool has handles for, with one left for the reading thread.
std::unique_ptr<Media> InflatedMedia(std::unique_ptr<PooledMedia> pool, uint64_t unitBytes, unsigned mostHelpers);

// How many helpers unpack units: one for each processor the run may use but
// the reading thread's, which unpacks too.
unsigned InflatingHelpers();

// A raw image file or device, read through the platform.
#pragma once

#include <memory>

#include "media/media.h"

struct PlatformFile;

// Takes the open file; closes it when done.
std::unique_ptr<Media> RawMedia(PlatformFile* file);

// The file's first bytes as media, read as a raw file is (a fixed VHD's
// data, before its footer). Takes the open file.
std::unique_ptr<Media> RawMediaPrefix(PlatformFile* file, uint64_t bytes);
